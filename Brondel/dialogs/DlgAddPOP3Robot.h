// DlgAddPOP3Robot: "POP3 Robot": a new remote account for the POP3 robot: login name, POP3 server,
// password and the local address that receives the collected mail. OK with every field but the
// password empty acts as Cancel; otherwise login, server and a parsable address are required.
#pragma once
#include <QDialog>
#include <QString>

#include "EMailAddr.h"

class ConsoleUi;
class QLineEdit;

class DlgAddPOP3Robot : public QDialog {
  Q_OBJECT
 public:
  enum : int { kUser = 1223, kServer = 1222, kPassword = 1221, kTransferTo = 1132 };

  explicit DlgAddPOP3Robot(ConsoleUi* ui, QWidget* parent = nullptr);

  QString User() const;
  QString Server() const;
  QString Password() const;
  // The parsed transfer-to address, valid after OK.
  const EMailAddr& TransferTo() const { return m_transferTo; }

  void accept() override;

 private:
  ConsoleUi* m_ui;
  QLineEdit* m_user;
  QLineEdit* m_server;
  QLineEdit* m_password;
  QLineEdit* m_transfer;
  EMailAddr m_transferTo;
};
