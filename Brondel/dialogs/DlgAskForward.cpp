// DlgAskForward: the forwarding dialog (see the header).
#include "Brondel/dialogs/DlgAskForward.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"

DlgAskForward::DlgAskForward(ConsoleUi* ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1321);
  setWindowTitle(tr("Forward to Another Email Address"));
  auto* layout = new QVBoxLayout(this);
  m_no = new QRadioButton(tr("&No, I don't want to forward/copy email messages."), this);
  m_forward = new QRadioButton(tr("&Yes, please forward email to the following email address:"), this);
  m_copy = new QRadioButton(tr("Yes, &send a carbon-copy to the following email address:"), this);
  SetControlId(m_no, kNo);
  SetControlId(m_forward, kForward);
  SetControlId(m_copy, kCopy);
  m_edit = new QLineEdit(this);
  m_edit->setMaxLength(512);
  SetControlId(m_edit, kAddress);
  auto* label = new QLabel(tr("To &mailbox:"), this);
  label->setBuddy(m_edit);
  layout->addWidget(m_no);
  layout->addWidget(m_forward);
  layout->addWidget(m_copy);
  layout->addWidget(label);
  layout->addWidget(m_edit);
  // Each radio button is paired with the mode it selects. A click stores that mode and reruns
  // ApplyState, so the checks and the enabled states follow the flags.
  const std::pair<QRadioButton*, int> radios[] = {
      {m_no, kModeNone}, {m_forward, kModeForward}, {m_copy, kModeCopy}};
  for (const auto& [radio, mode] : radios) {
    // The init-capture copies the structured binding, because a C++17 lambda cannot capture a
    // structured binding directly.
    connect(radio, &QRadioButton::clicked, this, [this, mode = mode] {
      m_mode = mode;
      ApplyState();
    });
  }
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // m_mode starts as kModeNone, so a fresh dialog has "No" checked and the address edit disabled.
  ApplyState();
}

void DlgAskForward::SetCopyAllowed(bool allowed) {
  // Each setter reruns ApplyState, so the controls reflect the change at once. showEvent applies
  // the state again anyway.
  m_copyAllowed = allowed;
  ApplyState();
}

void DlgAskForward::SetForwardOnly(bool only) {
  m_forwardOnly = only;
  ApplyState();
}

void DlgAskForward::SetMode(int mode) {
  // Any value other than 1 or 2 becomes kModeNone. For example, SetMode(5) checks "No".
  m_mode = (mode == kModeForward || mode == kModeCopy) ? mode : kModeNone;
  ApplyState();
}

// The address text is only shown here; it is parsed in accept().
void DlgAskForward::SetAddressText(const QString& text) { m_edit->setText(text); }

void DlgAskForward::showEvent(QShowEvent* event) {
  // Reapplying before the dialog shows makes the final state independent of the order the setters
  // were called in.
  ApplyState();
  QDialog::showEvent(event);
}

// Order matters. Forward-only forces forward first, then a copy choice without permission drops to
// forward. For example, mode 2 with copy disallowed shows "Yes, forward" checked. The edit is
// enabled for any mode other than none.
void DlgAskForward::ApplyState() {
  if (m_forwardOnly) m_mode = kModeForward;
  if (!m_copyAllowed && m_mode == kModeCopy) m_mode = kModeForward;
  m_no->setChecked(m_mode == kModeNone);
  m_forward->setChecked(m_mode == kModeForward);
  m_copy->setChecked(m_mode == kModeCopy);
  m_no->setEnabled(!m_forwardOnly);
  m_forward->setEnabled(!m_forwardOnly);
  m_copy->setEnabled(!m_forwardOnly && m_copyAllowed);
  m_edit->setEnabled(m_forwardOnly || m_mode != kModeNone);
}

bool DlgAskForward::ParseAddress(const QString& text, EMailAddr& address) {
  // Clearing first guarantees that a failed parse leaves the address empty, not half-filled.
  address.Clear();
  const QByteArray bytes = text.trimmed().toLocal8Bit();
  // Four checks must all pass: the text is non-empty after trimming and local 8-bit conversion,
  // the parser returns PathOk, the result is non-empty, and the host is non-null and non-empty.
  if (bytes.isEmpty() || address.ParseAddress(bytes.constData()) != EMailAddr::PathOk || address.IsEmpty() ||
      !address.Host() || !*address.Host()) {
    address.Clear();
    return false;
  }
  return true;
}

void DlgAskForward::accept() {
  // Forward-only is enforced again here, in case a mode was stored after the last ApplyState.
  if (m_forwardOnly) m_mode = kModeForward;
  // With no forwarding, the dialog accepts with an empty address whatever the edit holds.
  if (m_mode == kModeNone) {
    m_address.Clear();
    QDialog::accept();
    return;
  }
  // An empty address gives message 1480 and an unparsable one gives message 1481. In both cases
  // the dialog stays open.
  if (m_edit->text().trimmed().isEmpty()) {
    if (m_ui) MessageBoxById(*m_ui, 1480, this, 0, QMessageBox::Critical);
    return;
  }
  if (!ParseAddress(m_edit->text(), m_address)) {
    if (m_ui) MessageBoxById(*m_ui, 1481, this, 0, QMessageBox::Critical);
    return;
  }
  QDialog::accept();
}
