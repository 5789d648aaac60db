// ClientKitDialog: the kit's one window. The user's mailbox, the server, and the two changes
// (password; forwarding set or cleared) chosen by check boxes; Submit runs KitSubmit with the fields,
// each server operation off the window's thread, so the window stays live and Cancel ends the change.
// Widgets carry their control ids as object names ("1000" ... "1010", "301", "302").
#pragma once
#include <QDialog>

#include "Kettrane/core/KitSubmit.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class KitPrompter;

class ClientKitDialog : public QDialog {
  Q_OBJECT

 public:
  enum ControlId {
    kServer = 1000,
    kUser = 1001,
    kPassword = 1002,
    kNewPassword = 1003,
    kConfirmPassword = 1004,
    kSubmit = 1005,
    kChangePassword = 1006,
    kForward = 1007,
    kForwardUser = 1008,
    kForwardDomain = 1009,
    kDisableForward = 1010,
    kExit = 301,
    kCancel = 302,
  };

  ClientKitDialog(KitOperations& operations, KitPrompter& prompter, QWidget* parent = nullptr);

  // The field values and check boxes as Submit reads them (texts as UTF-8).
  KitForm Form() const;

 public slots:
  void Submit();
  // Escape and the close box: asks first.
  void reject() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void UpdateEnabling();

  KitOperations& m_operations;
  QPushButton* m_submit = nullptr;
  bool m_busy = false;       // a submit is running
  bool m_exitAfter = false;  // Exit was pressed during it
  KitPrompter& m_prompter;
  QLineEdit* m_server;
  QLineEdit* m_user;
  QLineEdit* m_password;
  QLineEdit* m_newPassword;
  QLineEdit* m_confirmPassword;
  QLineEdit* m_forwardUser;
  QLineEdit* m_forwardDomain;
  QCheckBox* m_changePassword;
  QCheckBox* m_forward;
  QCheckBox* m_disableForward;
};
