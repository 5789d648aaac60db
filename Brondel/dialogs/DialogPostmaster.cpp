// DialogPostmaster: the postmaster dialog and its opener (see the header).
#include "Brondel/dialogs/DialogPostmaster.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAskForward.h"
#include "Brondel/sheets/SettingsFields.h"

namespace {
// Control ids of the option boxes by PostMasterFlag bit.
constexpr int kOptionIds[4] = {DialogPostmaster::kForwardUncaught, DialogPostmaster::kWarnDocuments,
                               DialogPostmaster::kWarnRobot, DialogPostmaster::kWarnModules};
// Mask for PostMasterFlag bits 0 to 3, the bits this dialog owns.
constexpr int32_t kOptionBits = 0xF;
}  // namespace

DialogPostmaster::DialogPostmaster(ConsoleUi* ui, QWidget* parent) : QDialog(parent), m_ui(ui) {
  SetControlId(this, 1366);
  setWindowTitle(tr("Postmaster"));
  auto* layout = new QVBoxLayout(this);
  m_disable = new QCheckBox(tr("Disable postmaster function"), this);
  SetControlId(m_disable, kDisabled);
  layout->addWidget(m_disable);
  layout->addWidget(new QLabel(tr("Actual email address of the postmaster"), this));
  m_edit = new QLineEdit(this);
  m_edit->setMaxLength(kMaxAddress);
  SetControlId(m_edit, kAddress);
  layout->addWidget(m_edit);
  auto* group = new QGroupBox(tr("Options"), this);
  auto* options = new QVBoxLayout(group);
  const char* texts[4] = {
      "Forward uncatched email to the postmaster.", "Warn postmaster if any document is missed.",
      "Warn postmaster if POP3 robot errors occured.", "Warn postmaster if external module errors occured."};
  for (int bit = 0; bit < 4; ++bit) {
    m_options[bit] = new QCheckBox(tr(texts[bit]), group);
    SetControlId(m_options[bit], kOptionIds[bit]);
    options->addWidget(m_options[bit]);
  }
  layout->addWidget(group);
  // This uses clicked, which fires only on user action, so SetValues calls ApplyEnabling itself
  // after its setChecked.
  connect(m_disable, &QCheckBox::clicked, this, [this] { ApplyEnabling(); });
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  ApplyEnabling();
}

// bit must be 0 to 3; it is not range-checked.
QCheckBox* DialogPostmaster::Option(int bit) const { return m_options[bit]; }

// m_flags keeps only bits 0 to 3, while each box is set from the matching bit of flags.
void DialogPostmaster::SetValues(const QString& address, int32_t flags, bool disabled) {
  m_text = address;
  m_flags = flags & kOptionBits;
  m_disabled = disabled;
  m_edit->setText(address);
  for (int bit = 0; bit < 4; ++bit) Option(bit)->setChecked((flags >> bit) & 1);
  m_disable->setChecked(disabled);
  ApplyEnabling();
}

// Disabling dims the address and all options but keeps their checked states.
void DialogPostmaster::ApplyEnabling() {
  const bool on = !m_disable->isChecked();
  m_edit->setEnabled(on);
  for (QCheckBox* box : m_options) box->setEnabled(on);
}

// An empty address is accepted here, and EditSettings then treats it as no postmaster. When the
// function is disabled, the text is not parsed at all.
void DialogPostmaster::accept() {
  const QString text = m_edit->text().trimmed();
  // A mistyped address would otherwise silently remove the postmaster and its notices.
  EMailAddr parsed;
  if (!m_disable->isChecked() && !text.isEmpty() && !DlgAskForward::ParseAddress(text, parsed)) {
    if (m_ui) MessageBoxById(*m_ui, 1481, this, 0, QMessageBox::Critical);
    return;
  }
  // Flags are rebuilt from the boxes. For example, the forward box plus the robot warning gives
  // 0x1 | 0x4 = 5.
  m_text = text;
  m_disabled = m_disable->isChecked();
  m_flags = 0;
  for (int bit = 0; bit < 4; ++bit) {
    if (Option(bit)->isChecked()) m_flags |= 1 << bit;
  }
  QDialog::accept();
}

bool DialogPostmaster::EditSettings(ControlRecord& record, ConsoleUi* ui, QWidget* parent) {
  if (!record.IsConnected() || record.LoadSettings()) return false;
  ConsoleSettings& settings = *record.Settings();
  DialogPostmaster dialog(ui, parent);
  // The address as the settings hold it (the normal form); empty when there is no postmaster.
  const bool none = settings.PostmasterAddress.IsEmpty();
  dialog.SetValues(none ? QString() : QString::fromStdString(settings.PostmasterAddress.ToString()),
                   settings.PostMasterFlag, none);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return false;
  EMailAddr address;
  // The address stays empty when the function is disabled or the text is empty.
  if (!dialog.Disabled()) DlgAskForward::ParseAddress(dialog.AddressText(), address);
  // With no postmaster, the whole PostMasterFlag is zeroed, including any bits above 3.
  if (address.IsEmpty()) {
    StoreTextBlankRule(settings.PostMasterUser, QString());
    StoreTextBlankRule(settings.PostMasterHost, QString());
    settings.PostMasterFlag = 0;
  } else {
    StoreTextBlankRule(settings.PostMasterUser, QString::fromUtf8(address.LocalPart()));
    StoreTextBlankRule(settings.PostMasterHost, QString::fromUtf8(address.Host()));
    // Bits above 3 are kept. For example, 0x13 with dialog flags 0x4 becomes 0x14.
    settings.PostMasterFlag = (settings.PostMasterFlag & ~kOptionBits) | dialog.Flags();
  }
  // True only when SaveSettings returns zero.
  return !record.SaveSettings();
}
