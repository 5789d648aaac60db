// DialogPOP3RobotOption: "POP3 Robots": the robot's retrieving interval in minutes and whether mail
// is collected at start-up. The dialog only holds the values; EditSettings opens it on the live
// settings (POP3FetchDuration, SystemFlags bit 9) and sends the settings back after OK.
#pragma once
#include <QDialog>

#include "Brondel/controls/SetupFontClass.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

class ConsoleUi;
class ControlRecord;
class QCheckBox;
class QSpinBox;

class DialogPOP3RobotOption : public QDialog {
  Q_OBJECT
 public:
  enum : int { kInterval = 1116, kAtStartup = 1103, kNote = 1271 };
  // The interval the dialog accepts: at least the setting's minimum, which the spin box keeps to; the
  // spin box itself goes up to 32767.
  static constexpr int kMinInterval = VirtualAgentParameters::kPOP3FetchDurationRange.low,
                       kMaxInterval = 2048;
  // SystemFlags bit: dial or download at start.
  static constexpr int32_t kDownloadAtStart = 0x200;

  explicit DialogPOP3RobotOption(ConsoleUi* ui, QWidget* parent = nullptr);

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
  ConsoleUi* m_ui;
  SetupFontClass m_fonts;
  QSpinBox* m_spin;
  QCheckBox* m_startup;
  int32_t m_interval = 0;
  bool m_atStartup = false;
};
