// DlgAskNewPassword: the change-password dialog (see the header).
#include "Brondel/dialogs/DlgAskNewPassword.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/UiHelpers.h"

DlgAskNewPassword::DlgAskNewPassword(ConsoleUi* ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1323);
  setWindowTitle(tr("Change Password"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_name = new QLabel(this);
  // The name goes into a label, not an edit, so the account name can be seen but not changed here.
  SetControlId(m_name, kUserName);
  m_password = new QLineEdit(this);
  m_confirm = new QLineEdit(this);
  SetControlId(m_password, kPassword);
  SetControlId(m_confirm, kConfirm);
  for (QLineEdit* edit : {m_password, m_confirm}) {
    edit->setEchoMode(QLineEdit::Password);
    edit->setPlaceholderText(tr("(unchanged)"));
    // textEdited fires only for user typing, not for setText. m_edited therefore tracks typing
    // only, and it never returns to false once set.
    connect(edit, &QLineEdit::textEdited, this, [this] { m_edited = true; });
  }
  form->addRow(tr("User name:"), m_name);
  form->addRow(tr("New password:"), m_password);
  form->addRow(tr("Confirm password:"), m_confirm);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void DlgAskNewPassword::SetUserName(const QString& name) { m_name->setText(name); }

QString DlgAskNewPassword::Password() const { return m_password->text(); }

void DlgAskNewPassword::accept() {
  // The fields are compared only when something was typed. Typing "a" in the first field alone
  // gives a mismatch, and the dialog stays open. Typing and then clearing both fields makes them
  // equal, so the dialog accepts with Edited() true and an empty Password().
  if (m_edited && m_password->text() != m_confirm->text()) {
    if (m_ui) MessageBoxById(*m_ui, kStrPasswordMismatch, this, 0, QMessageBox::Critical);
    return;
  }
  // Without edits, OK always accepts, so callers must check Edited() before using Password().
  QDialog::accept();
}
