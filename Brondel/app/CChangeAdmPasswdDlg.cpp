// CChangeAdmPasswdDlg: the administrator-password dialog (see the header).
#include "Brondel/app/CChangeAdmPasswdDlg.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>

#include "Brondel/controls/UiHelpers.h"

namespace {

// Builds one masked line edit, tagged with the given control id and capped at kMaxPassword (16)
// characters.
QLineEdit* PasswordEdit(QWidget* parent, int id) {
  auto* edit = new QLineEdit(parent);
  SetControlId(edit, id);
  edit->setEchoMode(QLineEdit::Password);
  edit->setMaxLength(CChangeAdmPasswdDlg::kMaxPassword);
  return edit;
}

}  // namespace

CChangeAdmPasswdDlg::CChangeAdmPasswdDlg(QWidget* parent) : QDialog(parent) {
  SetControlId(this, 1347);
  setWindowTitle(tr("Administrator's Password"));
  auto* form = new QFormLayout(this);
  // Each field gets its own control id, and the rows follow the same order: current, new,
  // confirmation.
  m_current = PasswordEdit(this, 1213);
  m_new = PasswordEdit(this, 1036);
  m_confirm = PasswordEdit(this, 1035);
  form->addRow(tr("Type current password"), m_current);
  form->addRow(tr("Type new password"), m_new);
  form->addRow(tr("Confirm new password"), m_confirm);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  form->addRow(buttons);
}

AdminPasswordRequest CChangeAdmPasswdDlg::Request() const {
  // Aggregate initialization fills the request's fields in their declaration order, so these
  // values must keep the order current, new, confirmation. Nothing is checked here: the texts come
  // back as typed.
  return {m_current->text(), m_new->text(), m_confirm->text()};
}
