// DialogAddMailBoxAlias: the alias dialog (see the header).
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "EMailAddr.h"

namespace {

// A bold italic label for the form's left column.
QLabel* Label(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  font.setItalic(true);
  label->setFont(font);
  return label;
}

}  // namespace

// With aliasLocked the alias field is disabled, and accept then skips the check for an empty name.
DialogAddMailBoxAlias::DialogAddMailBoxAlias(bool aliasLocked, ConsoleUi* ui, QWidget* parent)
    : QDialog(parent), m_ui(ui), m_locked(aliasLocked) {
  SetControlId(this, 1315);
  setWindowTitle(tr("Mailbox Aliases"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_alias = new QLineEdit(this);
  m_alias->setMaxLength(64);
  SetControlId(m_alias, kAlias);
  m_alias->setEnabled(!aliasLocked);
  m_forward = new QLineEdit(this);
  m_forward->setMaxLength(250);
  SetControlId(m_forward, kForward);
  // Room for a whole mailbox address; the other fields take the same width.
  SetWidthInCharacters(m_forward, 40);
  m_comment = new QLineEdit(this);
  m_comment->setMaxLength(1024);
  SetControlId(m_comment, kComment);
  form->addRow(Label(tr("Alias"), this), m_alias);
  form->addRow(Label(tr("Forward To"), this), m_forward);
  form->addRow(Label(tr("Comments"), this), m_comment);
  layout->addLayout(form);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
}

void DialogAddMailBoxAlias::SetValues(const QString& alias, const QString& forward, const QString& comment) {
  m_alias->setText(alias);
  m_forward->setText(forward);
  m_comment->setText(comment);
}

QString DialogAddMailBoxAlias::Alias() const { return m_alias->text().trimmed(); }
QString DialogAddMailBoxAlias::Comment() const { return m_comment->text(); }

// The forward text is trimmed and converted to local 8-bit before parsing. It must be non-empty,
// parse to PathOk, be non-empty as an address and have a non-empty local part.
void DialogAddMailBoxAlias::accept() {
  const QByteArray bytes = m_forward->text().trimmed().toLocal8Bit();
  EMailAddr address;
  const bool parsed = !bytes.isEmpty() && address.ParseAddress(bytes.constData()) == EMailAddr::PathOk &&
                      !address.IsEmpty() && address.LocalPart() && *address.LocalPart();
  // A bad address and a missing name both show message 1481 and keep the dialog open.
  if (!parsed || (!m_locked && Alias().isEmpty())) {
    if (m_ui) MessageBoxById(*m_ui, 1481, this, 0, QMessageBox::Critical);
    return;
  }
  // User and host are stored only when the input is accepted. The host becomes "" when the parser
  // gives none, so ForwardHost is never built from a null pointer.
  m_user = address.LocalPart();
  m_host = address.Host() ? address.Host() : "";
  QDialog::accept();
}
