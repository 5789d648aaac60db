// DialogPOP3RobotOption: the robot options dialog and its opener (see the header).
#include "Brondel/dialogs/DialogPOP3RobotOption.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/BoundedSpinBox.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"

// The spin box is bounded by kIntervalRange, so Interval stays within the setting's range.
DialogPOP3RobotOption::DialogPOP3RobotOption(QWidget* parent) : QDialog(parent) {
  SetControlId(this, 1365);
  setWindowTitle(tr("POP3 Robots"));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox(tr("Retrieving interval"), this);
  auto* row = new QHBoxLayout(group);
  m_spin = new BoundedSpinBox(kIntervalRange.low, kIntervalRange.high, group);
  SetControlId(m_spin, kInterval);
  row->addWidget(new QLabel(tr("POP3 retrieving interval"), group));
  row->addWidget(m_spin);
  row->addWidget(new QLabel(tr("minutes"), group));
  layout->addWidget(group);
  m_startup = new QCheckBox(tr("Downloading email on startup."), this);
  SetControlId(m_startup, kAtStartup);
  layout->addWidget(m_startup);
  auto* note =
      new QLabel(tr("If the mail server dials periodically, these settings would be ignored."), this);
  note->setWordWrap(true);
  SetControlId(note, kNote);
  layout->addWidget(note);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  // Fonts are set up only after the widgets exist; this turns the note label italic.
  m_fonts.Setup(this);
  m_fonts.ApplyDisplayItalic(this, {kNote});
}

// The values go both into the members and into the widgets, so Interval and AtStartup return these
// values if the dialog is cancelled.
void DialogPOP3RobotOption::SetValues(int32_t minutes, bool atStartup) {
  m_interval = minutes;
  m_atStartup = atStartup;
  m_spin->setValue(minutes);
  m_startup->setChecked(atStartup);
}

// The widget values are copied into the members only on OK.
void DialogPOP3RobotOption::accept() {
  m_interval = m_spin->value();
  m_atStartup = m_startup->isChecked();
  QDialog::accept();
}

// Returns false when not connected or when LoadSettings returns non-zero.
bool DialogPOP3RobotOption::EditSettings(ControlRecord& record, ConsoleUi* ui, QWidget* parent) {
  if (!record.IsConnected() || record.LoadSettings()) return false;
  ConsoleSettings& settings = *record.Settings();
  DialogPOP3RobotOption dialog(parent);
  dialog.SetValues(settings.POP3FetchDuration, (settings.SystemFlags & kDownloadAtStart) != 0);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return false;
  // Only bit 0x200 of SystemFlags is changed; the other bits are kept.
  if (dialog.AtStartup()) {
    settings.SystemFlags |= kDownloadAtStart;
  } else {
    settings.SystemFlags &= ~kDownloadAtStart;
  }
  settings.POP3FetchDuration = dialog.Interval();
  // Normalise runs before the send, so the whole record goes out in its normalised form.
  settings.Normalise();
  ServerStub* stub = record.Stub();
  int rc;
  {
    // The wait feedback lasts only for the exchange, so it has ended before any message box
    // appears.
    ScopedWait wait(record.Feedback());
    rc = stub->SetServerSettings(settings);
  }
  // Still returns true after a failed send, and the record's settings keep the edited values.
  if ((rc != 0 || stub->LastStatus() != 0) && ui) {
    MessageBoxById(*ui, kStrCannotChangePostmaster, parent, 0, QMessageBox::Critical);
  }
  return true;
}
