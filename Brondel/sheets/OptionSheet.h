// OptionSheet: the console's "Options" sheet: nine pages (eight when the engine does not run on the NT
// family) over the connection record's live settings and its POP3 access list. Pages write back only
// when they were shown and the sheet closed with OK; the opening command then saves the record.
#pragma once
#include <QStringList>

#include "Brondel/controls/SizeText.h"
#include "Brondel/sheets/PropertySheet.h"
#include "Brondel/sheets/SheetPage.h"
#include "Ostrel/shared/IPFilterList.h"

class QButtonGroup;

// Windows account policy (only for an engine on the NT family).
class Option_UserPolicy : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_UserPolicy(QWidget* parent = nullptr);
  void OnOK() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;

 private:
  void EnableSync();
  QButtonGroup* m_group = nullptr;
};

// Size and lifetime limits of messages.
class Option_Limitation : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_Limitation(QWidget* parent = nullptr);
  void OnOK() override;
  // The radio buttons as clicks choose them.
  void ChooseSize(int index);
  void ChooseLifetime(int index);

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;

 private:
  QButtonGroup* m_size = nullptr;
  QButtonGroup* m_lifetime = nullptr;
  SizeField m_sizeField;
};

// Connections, time-out, DNS server and domain name.
class Option_MiscParameters : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_MiscParameters(QWidget* parent = nullptr);
  void OnOK() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;

 private:
  void EnableControls();
  QButtonGroup* m_sessions = nullptr;
};

// The trace log: switch, levels and categories.
class Option_TraceLogSettings : public SheetPage {
  Q_OBJECT
 public:
  // The level boxes and the engine's level each one stands for.
  struct Level {
    int id;
    const char* text;
    int32_t value;
  };
  static const Level kLevels[5];
  struct Category {
    const char* text;
    int32_t value;
  };
  static const Category kCategories[9];

  explicit Option_TraceLogSettings(QWidget* parent = nullptr);
  void OnOK() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
};

// Issue rate and free disk space.
class Option_IssueRate : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_IssueRate(QWidget* parent = nullptr);
  void OnOK() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
};

// Windows password changes and the secret copy of every message.
class Option_MgSecurity : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_MgSecurity(QWidget* parent = nullptr);
  void OnOK() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;
};

// The POP3 access list, the robots' interval and the download at start-up.
class Option_POP3_Parameters : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_POP3_Parameters(QWidget* parent = nullptr);
  void OnOK() override;
  // Button 1163: the IP filter dialog on a copy of the page's list.
  void OnEditAccessList();
  const IPFilterList& AccessList() const { return m_list; }

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;

 private:
  IPFilterList m_list;
};

// SMTP options, retries and the resend interval.
class Option_SMTP_Parameters : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_SMTP_Parameters(QWidget* parent = nullptr);
  void OnOK() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;

 private:
  bool m_bit6 = false;
};

// The moderator of the document library.
class Option_Management_Settings : public SheetPage {
  Q_OBJECT
 public:
  explicit Option_Management_Settings(QWidget* parent = nullptr);
  void OnOK() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;
};

class OptionSheet : public PropertySheet {
  Q_OBJECT
 public:
  OptionSheet(ControlRecord& record, ConsoleUi& ui, QWidget* parent = nullptr);
  // Adds the pages; the Windows page only for an engine on the NT family (greeting flags bit 15).
  void AddPages();
  void AddPages(bool windowsPage);
};
