// CVirtualDomainPropertiesDlg and VirtualMailboxProperiesDlg: the two virtual-host dialogs.
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/VirtualMailboxPropertiesDlg.h"
#include "EMailAddr.h"

namespace {

// Parses a mail address into its parts; false when it does not parse.
bool ParseForward(const QString& text, std::string& local, std::string& host) {
  // The text is trimmed before parsing. local and host are assigned only on success, so a failure
  // leaves their earlier values.
  const QByteArray bytes = text.trimmed().toLocal8Bit();
  EMailAddr address;
  if (bytes.isEmpty() || address.ParseAddress(bytes.constData()) != EMailAddr::PathOk || address.IsEmpty())
    return false;
  local = address.LocalPart() ? address.LocalPart() : "";
  host = address.Host() ? address.Host() : "";
  return true;
}

void Stop(ConsoleUi* ui, QWidget* parent, int textId) {
  // Without a ui no message appears, but the caller still returns, so the dialog stays open.
  if (ui) MessageBoxById(*ui, textId, parent, 0, QMessageBox::Critical);
}

QDialogButtonBox* Buttons(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  // The button box is a child of the dialog, which owns it.
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

}  // namespace

CVirtualDomainPropertiesDlg::CVirtualDomainPropertiesDlg(bool newHost, ConsoleUi* ui, QWidget* parent)
    : QDialog(parent), m_newHost(newHost), m_ui(ui) {
  SetControlId(this, 1375);
  setWindowTitle(tr("Virtual Host Properties"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_name = new QLineEdit(this);
  m_name->setMaxLength(128);
  SetControlId(m_name, kName);
  // The host name can be edited only for a new host.
  m_name->setEnabled(newHost);
  form->addRow(tr("Virtual host:"), m_name);
  layout->addLayout(form);
  m_type = new QButtonGroup(this);
  const struct {
    int id;
    const char* text;
  } radios[] = {{kRegular, "Regular: deliver e-mail to virtual mailboxes"},
                {kForward, "Forward: deliver all inbound e-mail to one mailbox"},
                {kReroute, "Reroute: route inbound e-mail to another mail server"}};
  int type = 0;
  for (const auto& r : radios) {
    auto* radio = new QRadioButton(tr(r.text), this);
    SetControlId(radio, r.id);
    // The group ids 0, 1 and 2 are the types that Type returns and SetValues accepts.
    m_type->addButton(radio, type++);
    layout->addWidget(radio);
  }
  m_destination = new QLineEdit(this);
  m_destination->setMaxLength(128);
  SetControlId(m_destination, kDestination);
  layout->addWidget(m_destination);
  layout->addWidget(Buttons(this));
  // Regular is checked by default, so the destination starts disabled before any SetValues.
  m_type->button(0)->setChecked(true);
  connect(m_type, &QButtonGroup::idClicked, this, [this] { UpdateEnabled(); });
  UpdateEnabled();
}

void CVirtualDomainPropertiesDlg::SetValues(const QString& name, int type, const QString& destination) {
  m_name->setText(name);
  // A type with no button leaves the current choice unchanged.
  if (QAbstractButton* b = m_type->button(type)) b->setChecked(true);
  m_destination->setText(destination);
  UpdateEnabled();
}

QString CVirtualDomainPropertiesDlg::Name() const { return m_name->text(); }
// -1, no button checked, reads as 0, regular.
int CVirtualDomainPropertiesDlg::Type() const { return std::max(0, m_type->checkedId()); }
QString CVirtualDomainPropertiesDlg::Destination() const { return m_destination->text(); }

void CVirtualDomainPropertiesDlg::UpdateEnabled() { m_destination->setEnabled(Type() != 0); }

void CVirtualDomainPropertiesDlg::accept() {
  // Only a new host must have a name; an existing host's name edit is disabled.
  if (m_newHost && m_name->text().trimmed().isEmpty()) {
    Stop(m_ui, this, 1480);
    return;
  }
  // Order matters: a regular host loses its destination, and then a blank destination turns any
  // type into regular. For example, Forward with "  " is accepted as Regular with no message.
  if (Type() == 0) m_destination->clear();
  if (m_destination->text().trimmed().isEmpty()) m_type->button(0)->setChecked(true);
  // m_local and m_host are filled only here; for the other types they keep their earlier values.
  if (Type() == 1 && !ParseForward(m_destination->text(), m_local, m_host)) {
    Stop(m_ui, this, 1481);
    return;
  }
  // A reroute destination is a host name, not an address.
  if (Type() == 2 && m_destination->text().contains(QLatin1Char('@'))) {
    Stop(m_ui, this, 1480);
    return;
  }
  // The type may have changed to regular above, so the destination edit's state is refreshed.
  UpdateEnabled();
  QDialog::accept();
}

VirtualMailboxProperiesDlg::VirtualMailboxProperiesDlg(bool nameLocked, ConsoleUi* ui, QWidget* parent)
    : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1377);
  setWindowTitle(tr("Virtual Mailbox Properties"));
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  m_name = new QLineEdit(this);
  m_name->setMaxLength(64);
  SetControlId(m_name, kName);
  m_name->setEnabled(!nameLocked);
  m_forward = new QLineEdit(this);
  m_forward->setMaxLength(256);
  SetControlId(m_forward, kForward);
  form->addRow(tr("Mailbox name:"), m_name);
  form->addRow(tr("Forward to mailbox:"), m_forward);
  layout->addLayout(form);
  layout->addWidget(Buttons(this));
}

void VirtualMailboxProperiesDlg::SetValues(const QString& name, const QString& forward) {
  m_name->setText(name);
  m_forward->setText(forward);
}

QString VirtualMailboxProperiesDlg::Name() const { return m_name->text(); }

void VirtualMailboxProperiesDlg::accept() {
  // An empty name keeps the dialog open without a message.
  if (m_name->text().trimmed().isEmpty()) return;
  // A forward address is required, so a blank one also fails, with 1481.
  if (!ParseForward(m_forward->text(), m_local, m_host)) {
    Stop(m_ui, this, 1481);
    return;
  }
  QDialog::accept();
}
