// DlgAskNewPassword: "Change Password" for one account: its name, a new password and its
// confirmation. The stored password is never shown: both edits start empty with the hint
// "(unchanged)", and a dialog confirmed without typing in them asks for no change (Edited() false).
#pragma once
#include <QDialog>
#include <QString>

class ConsoleUi;
class QLabel;
class QLineEdit;

class DlgAskNewPassword : public QDialog {
  Q_OBJECT
 public:
  enum : int { kUserName = 1299, kPassword = 1196, kConfirm = 1087 };

  explicit DlgAskNewPassword(ConsoleUi* ui, QWidget* parent = nullptr);

  void SetUserName(const QString& name);
  // True once either edit was typed in; only then is a new password asked for.
  bool Edited() const { return m_edited; }
  // The new password, valid after OK when Edited().
  QString Password() const;

  void accept() override;

 private:
  ConsoleUi* m_ui;
  QLabel* m_name;
  QLineEdit* m_password;
  QLineEdit* m_confirm;
  bool m_edited = false;
};
