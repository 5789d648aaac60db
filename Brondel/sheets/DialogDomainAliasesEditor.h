// DialogDomainAliasesEditor: "Domain Name and Aliases Editor": the site's canonical domain name and its
// domain aliases (the classified-domains entries of value 64). Works on a copy of the archive that the
// caller sends after OK, with the canonical name.
#pragma once
#include <QDialog>

#include "DomainNameArchive.h"

class ConsoleUi;
class QLineEdit;
class QListWidget;

class DialogDomainAliasesEditor : public QDialog {
  Q_OBJECT
 public:
  static constexpr uint32_t kAliasValue = 64;
  enum ControlId : int {
    kCanonical = 1115,
    kAliases = 1085,
    kAliasEdit = 10850,
    kAdd = 1043,
    kDelete = 1044
  };

  DialogDomainAliasesEditor(ConsoleUi& ui, QWidget* parent = nullptr);
  // Before the dialog runs: the name and the archive, then Fill.
  void SetCanonicalName(const QString& name);
  DomainNameArchive& Archive() { return m_archive; }
  void Fill();
  // After OK: trimmed and in lower case.
  const QString& CanonicalName() const { return m_canonical; }

  void OnAdd();
  void OnDelete();
  void accept() override;
  QLineEdit* AliasEdit() const { return m_edit; }
  QListWidget* Aliases() const { return m_list; }

 private:
  ConsoleUi& m_ui;
  QString m_canonical;
  DomainNameArchive m_archive;
  QLineEdit* m_name;
  QLineEdit* m_edit;
  QListWidget* m_list;
};
