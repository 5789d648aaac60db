// CMailboxPropertiesSheet: the sheet in which a mailbox is entered or edited, on a working copy of
// its account record: the pages Identity (CMailBoxPropertiesPage1), Password (Page2), Forwarding
// (Page3) and Quota (Page4), each writing its fields into the record when the sheet closes with OK.
// A password is only ever what was typed (never trimmed, never sent without a confirmed change); a
// mismatched confirmation, an incomplete or invalid forwarding address or a quota beyond the largest
// size keep the sheet open on the page concerned.
#pragma once
#include <QDialog>

#include "Brondel/controls/SizeText.h"
#include "UserBase.h"

class BoundedSpinBox;
class ConsoleUi;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QRadioButton;
class QTabWidget;

class CMailboxPropertiesSheet;

// A page of the sheet: loads its controls from the record when the sheet opens, checks them and
// writes the record when it closes with OK.
class CMailBoxPropertiesPage : public QWidget {
  Q_OBJECT
 public:
  explicit CMailBoxPropertiesPage(QWidget* parent = nullptr) : QWidget(parent) {}
  void SetRecord(UserItem* record) { m_record = record; }
  virtual void Load() = 0;
  // 0 when the page's values can be written, else the string id of the message to show (or -1 for a
  // message of the page's own, in Problem()).
  virtual int Check() { return 0; }
  virtual QString Problem() const { return QString(); }
  virtual void Store() = 0;

 protected:
  UserItem* m_record = nullptr;
};

class CMailBoxPropertiesPage1 : public CMailBoxPropertiesPage {
  Q_OBJECT
 public:
  enum : int { kName = 1179, kFullName = 1137, kDisabled = 1004 };
  explicit CMailBoxPropertiesPage1(QWidget* parent = nullptr);
  void SetNameLocked(bool locked) { m_nameLocked = locked; }
  void Load() override;
  void Store() override;

 private:
  QLineEdit* m_name;
  QLineEdit* m_fullName;
  QCheckBox* m_disabled;
  bool m_nameLocked = false;
};

class CMailBoxPropertiesPage2 : public CMailBoxPropertiesPage {
  Q_OBJECT
 public:
  enum : int { kPassword = 1216, kConfirm = 1217, kWindows = 1301 };
  explicit CMailBoxPropertiesPage2(QWidget* parent = nullptr);
  void Load() override;
  int Check() override;
  void Store() override;
  bool Changed() const { return m_changed; }

 private:
  void UpdateEnabled();
  QLineEdit* m_password;
  QLineEdit* m_confirm;
  QCheckBox* m_windows;
  bool m_changed = false;
};

class CMailBoxPropertiesPage3 : public CMailBoxPropertiesPage {
  Q_OBJECT
 public:
  enum : int { kNone = 1133, kForward = 1228, kCopy = 1229, kDestination = 1135 };
  explicit CMailBoxPropertiesPage3(QWidget* parent = nullptr);
  void Load() override;
  int Check() override;
  void Store() override;

 private:
  int Mode() const;
  QButtonGroup* m_mode;
  QLineEdit* m_destination;
  std::string m_local, m_host;
};

class CMailBoxPropertiesPage4 : public CMailBoxPropertiesPage {
  Q_OBJECT
 public:
  enum : int { kUnlimitedSize = 1199, kLimitSize = 1148, kSize = 1226, kUnlimitedDays = 1198, kLimitDays = 1147, kDays = 1165 };
  // The longest life time a mailbox's record keeps, in days (a longer one reads as none).
  static constexpr int kMostDays = 730;
  explicit CMailBoxPropertiesPage4(QWidget* parent = nullptr);
  void Load() override;
  int Check() override;
  QString Problem() const override { return m_problem; }
  void Store() override;

 private:
  QRadioButton* m_unlimitedSize;
  QRadioButton* m_limitSize;
  QLineEdit* m_size;
  QRadioButton* m_unlimitedDays;
  QRadioButton* m_limitDays;
  BoundedSpinBox* m_days;
  SizeField m_sizeField;
  int32_t m_maxSize = -1;
  QString m_problem;
};

class CMailboxPropertiesSheet : public QDialog {
  Q_OBJECT
 public:
  CMailboxPropertiesSheet(const QString& caption, QWidget* parent = nullptr, ConsoleUi* ui = nullptr);
  ~CMailboxPropertiesSheet() override;

  // 1 while the sheet edits a mailbox to be added (its name can be typed).
  void SetNewMailbox(bool isNew) { m_newMailbox = isNew; }
  bool IsNewMailbox() const { return m_newMailbox; }
  // The working record: the caller copies a record in before the run and reads it after OK.
  UserItem& Record() { return m_record; }
  // Loads the pages and runs the sheet (through DialogRunner); QDialog::Accepted for OK.
  int DoModal();
  // Loads the pages from the working record (DoModal does it; the gallery shows pages without a run).
  void LoadPages();
  QTabWidget* Tabs() const { return m_tabs; }

  void accept() override;

 private:
  void Show(int page, int textId, const QString& text);

  ConsoleUi* m_ui;
  UserItem m_record;
  bool m_newMailbox = false;
  QTabWidget* m_tabs;
  CMailBoxPropertiesPage1* m_identity;
  CMailBoxPropertiesPage2* m_password;
  CMailBoxPropertiesPage3* m_forwarding;
  CMailBoxPropertiesPage4* m_quota;
};
