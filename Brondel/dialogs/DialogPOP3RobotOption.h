// DialogPOP3RobotOption: "POP3 Robots": the robot's retrieving interval in minutes and whether mail
// is collected at start-up. The dialog only holds the values; EditSettings opens it on the live
// settings (POP3FetchDuration, SystemFlags bit 9) and sends the settings back after OK.
#pragma once
#include <QDialog>

#include "Brondel/controls/SetupFontClass.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

class BoundedSpinBox;
class ConsoleUi;
class ControlRecord;
class QCheckBox;

class DialogPOP3RobotOption : public QDialog {
  Q_OBJECT
 public:
  enum : int { kInterval = 1116, kAtStartup = 1103, kNote = 1271 };
  // The interval's field keeps to the setting's range, as the settings sheet's field does.
  static constexpr VirtualAgentParameters::Range kIntervalRange = VirtualAgentParameters::kPOP3FetchDurationRange;
  // SystemFlags bit: dial or download at start.
  static constexpr int32_t kDownloadAtStart = 0x200;

  explicit DialogPOP3RobotOption(QWidget* parent = nullptr);

  void SetValues(int32_t minutes, bool atStartup);
  int32_t Interval() const { return m_interval; }
  bool AtStartup() const { return m_atStartup; }

  void accept() override;

  // The robots view's interval command: runs the dialog on the record's settings and, after OK,
  // stores both values, normalises and sends the whole record. A failed exchange or a refusal shows
  // "Cannot change the postmaster settings."; the console's copy keeps the new values. False when
  // the dialog was cancelled or the settings could not be loaded.
  static bool EditSettings(ControlRecord& record, ConsoleUi* ui, QWidget* parent);

 private:
  SetupFontClass m_fonts;
  BoundedSpinBox* m_spin;
  QCheckBox* m_startup;
  int32_t m_interval = 0;
  bool m_atStartup = false;
};
