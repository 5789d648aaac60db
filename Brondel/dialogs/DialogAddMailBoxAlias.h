// DialogAddMailBoxAlias: "Mailbox Aliases": an alias name, the address its mail goes on to and a
// comment. OK needs an address that parses and, when the name can be edited, a name.
#pragma once
#include <QDialog>
#include <string>

class ConsoleUi;
class QLineEdit;

class DialogAddMailBoxAlias : public QDialog {
  Q_OBJECT
 public:
  enum : int { kAlias = 1038, kForward = 1131, kComment = 1086 };

  // aliasLocked: the name is shown but cannot be changed (editing existing aliases).
  DialogAddMailBoxAlias(bool aliasLocked, ConsoleUi* ui, QWidget* parent = nullptr);

  void SetValues(const QString& alias, const QString& forward, const QString& comment);
  QString Alias() const;
  QString Comment() const;
  // The parsed destination, valid after OK.
  const std::string& ForwardUser() const { return m_user; }
  const std::string& ForwardHost() const { return m_host; }

  void accept() override;

 private:
  ConsoleUi* m_ui;
  bool m_locked;
  QLineEdit* m_alias;
  QLineEdit* m_forward;
  QLineEdit* m_comment;
  std::string m_user, m_host;
};
