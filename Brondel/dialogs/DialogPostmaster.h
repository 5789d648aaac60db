// DialogPostmaster: "Postmaster": the postmaster's address and its four notice options, or no
// postmaster at all. The dialog only holds the values; EditSettings opens it on the live settings
// (PostMasterUser, PostMasterHost, PostMasterFlag bits 0 to 3) and saves them after OK.
#pragma once
#include <QDialog>
#include <QString>

class ConsoleUi;
class ControlRecord;
class QCheckBox;
class QLineEdit;

class DialogPostmaster : public QDialog {
  Q_OBJECT
 public:
  enum : int {
    kDisabled = 1104,
    kAddress = 1224,
    kForwardUncaught = 1203,  // PostMasterFlag bit 0
    kWarnDocuments = 1202,    // bit 1
    kWarnRobot = 1204,        // bit 2
    kWarnModules = 1201,      // bit 3
  };
  static constexpr int kMaxAddress = 256;

  explicit DialogPostmaster(ConsoleUi* ui, QWidget* parent = nullptr);

  // flags: PostMasterFlag (bits 0 to 3 are shown).
  void SetValues(const QString& address, int32_t flags, bool disabled);
  QString AddressText() const { return m_text; }
  // Bits 0 to 3 as checked.
  int32_t Flags() const { return m_flags; }
  bool Disabled() const { return m_disabled; }

  void accept() override;

  // The main window's Postmaster command: loads the settings, runs the dialog and, after OK, stores
  // the address (none when the function is disabled or the address is empty, PostMasterFlag then 0)
  // and the option bits, and saves the settings. False when nothing was saved.
  static bool EditSettings(ControlRecord& record, ConsoleUi* ui, QWidget* parent);

 private:
  void ApplyEnabling();
  QCheckBox* Option(int bit) const;

  ConsoleUi* m_ui;
  QCheckBox* m_disable;
  QLineEdit* m_edit;
  QCheckBox* m_options[4];
  QString m_text;
  int32_t m_flags = 0;
  bool m_disabled = false;
};
