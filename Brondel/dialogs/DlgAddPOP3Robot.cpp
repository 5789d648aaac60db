// DlgAddPOP3Robot: the new robot account dialog (see the header).
#include "Brondel/dialogs/DlgAddPOP3Robot.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DlgAskForward.h"

namespace {

// Creates a line edit owned by parent, capped at maxLength characters. It is tagged with the id
// that FindControl-based lookups, such as SetGalleryText, search for.
QLineEdit* Edit(QWidget* parent, int id, int maxLength) {
  auto* edit = new QLineEdit(parent);
  edit->setMaxLength(maxLength);
  SetControlId(edit, id);
  return edit;
}

}  // namespace

// m_ui may be null. In that case the validation in accept() still keeps the dialog open on bad
// input, but shows no message.
DlgAddPOP3Robot::DlgAddPOP3Robot(ConsoleUi* ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1319);
  setWindowTitle(tr("POP3 Robot"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_user = Edit(this, kUser, 64);
  m_server = Edit(this, kServer, 256);
  m_password = Edit(this, kPassword, 64);
  m_password->setEchoMode(QLineEdit::Password);
  m_transfer = Edit(this, kTransferTo, 512);
  // Room for a whole account and address; the other fields take the same width.
  SetWidthInCharacters(m_transfer, 40);
  form->addRow(tr("&User name:"), m_user);
  form->addRow(tr("POP3 &server:"), m_server);
  form->addRow(tr("&Password:"), m_password);
  form->addRow(tr("&Transfer to:"), m_transfer);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

// User and Server are trimmed, so a field holding only spaces counts as empty. Password is
// returned untrimmed, so leading and trailing spaces stay part of it.
QString DlgAddPOP3Robot::User() const { return m_user->text().trimmed(); }
QString DlgAddPOP3Robot::Server() const { return m_server->text().trimmed(); }
QString DlgAddPOP3Robot::Password() const { return m_password->text(); }

void DlgAddPOP3Robot::accept() {
  // The transfer text is trimmed here and again inside DlgAskForward::ParseAddress.
  const QString transfer = m_transfer->text().trimmed();
  if (User().isEmpty() && Server().isEmpty() && transfer.isEmpty()) {
    // Nothing entered (a password alone does not count): as Cancel.
    reject();
    return;
  }
  // A partly filled form keeps the dialog open with message 1480. For example, a user and a server
  // with an empty transfer field.
  if (User().isEmpty() || Server().isEmpty() || transfer.isEmpty()) {
    if (m_ui) MessageBoxById(*m_ui, 1480, this, 0, QMessageBox::Critical);
    return;
  }
  // ParseAddress clears m_transferTo on failure. It also requires a host, so "bob" alone gives
  // message 1481.
  if (!DlgAskForward::ParseAddress(transfer, m_transferTo)) {
    if (m_ui) MessageBoxById(*m_ui, 1481, this, 0, QMessageBox::Critical);
    return;
  }
  // Only this path closes the dialog as Accepted, so TransferTo() holds a parsed address exactly
  // when exec() returned Accepted.
  QDialog::accept();
}
