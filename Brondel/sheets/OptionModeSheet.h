// OptionModeSheet: the "Operating Mode" wizard: how the site reaches the Internet (dedicated line,
// dial-up or smart host), the dial-up connection, its schedule and the relay host. It edits a working
// copy of the live settings and sends that copy itself on Finish; only a copy the engine took becomes
// the live settings. Stored passwords are never shown: their edits start with a placeholder and a
// password is sent back changed only when its edit was changed.
#pragma once
#include <memory>

#include "Brondel/client/ConsoleSettings.h"
#include "Brondel/sheets/SheetPage.h"
#include "Brondel/sheets/WizardSheet.h"

class QButtonGroup;
class QListWidget;

// What the password edits show in place of a stored password.
inline constexpr const char* kPasswordPlaceholder = "~~~~";

class OptionOperationMode : public SheetPage {
  Q_OBJECT
 public:
  enum ControlId : int { kDedicated = 1227, kDialup = 1228, kSmartHost = 1229 };
  explicit OptionOperationMode(QWidget* parent = nullptr);
  int dialupAvailable = 0;
  int mode = 0;
  void OnSetActive() override;
  bool OnKillActive() override;
  // A mode button clicked.
  void Choose(int index);

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;
  void ApplyFonts() override;

 private:
  void SetButtons();
  QButtonGroup* m_modes = nullptr;
};

// A wizard page whose controls are enabled only for some modes.
class EnabledPage : public SheetPage {
  Q_OBJECT
 public:
  using SheetPage::SheetPage;
  // Stores the flag; a page whose window exists applies it at once.
  void SetEnableFlag(bool enable);
  bool EnableFlag() const { return m_enable; }
  virtual void EnableControls(bool enable) = 0;

 protected:
  // The heading 1284 in bold italic.
  void ApplyFonts() override;

 private:
  bool m_enable = false;
};

class OptionDialupSetting : public EnabledPage {
  Q_OBJECT
 public:
  enum ControlId : int {
    kAtStart = 1103,
    kAutoDial = 1080,
    kEntry = 1234,
    kUser = 1235,
    kPassword = 1236,
    kDomain = 1233,
    kRetries = 1239,
    kWait = 1237
  };
  explicit OptionDialupSetting(QWidget* parent = nullptr);
  // The page's fields.
  QString entryName, loginName, password, loginDomain;
  int32_t retryWait = 60, retryCount = 0, autoDial = 0, dialAtStart = 0;
  bool passwordEdited = false;
  std::vector<std::string> entries;

  void Fill(const ConsoleSettings& s);
  void EnableControls(bool enable) override;
  void OnSetActive() override;
  bool OnKillActive() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;

 private:
  void EnableConnection();
};

class OptionDialupParam : public EnabledPage {
  Q_OBJECT
 public:
  enum ControlId : int {
    kPeriodic = 1101,
    kAtTimes = 1102,
    kInterval = 1153,
    kFirstHour = 1006,
    kTimes = 1100,
    kHour = 1150,
    kMinute = 1188,
    kAdd = 1030,
    kDelete = 1092
  };
  explicit OptionDialupParam(ConsoleSettings& copy, QWidget* parent = nullptr);
  void EnableControls(bool enable) override;
  void OnSetActive() override;
  bool OnKillActive() override;
  void SetHourButtons(uint32_t mask);
  uint32_t GetHourButtons() const;
  // Adds "%02d:%02d" once; false (after message 1478) for hours above 23 or minutes above 59.
  bool AddDialTime(int hour, int minute);
  void OnAddTime();
  void OnDeleteTime();
  void ChooseMode(int index);

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;

 private:
  void EnableModeControls();
  ConsoleSettings& m_copy;
  QButtonGroup* m_mode = nullptr;
};

class OptionSmartHost : public EnabledPage {
  Q_OBJECT
 public:
  enum ControlId : int { kAddress = 1257, kPort = 1259, kAuth = 1245, kLogin = 1254, kPassword = 1255 };
  explicit OptionSmartHost(QWidget* parent = nullptr);
  QString address, login, password;
  int32_t port = 25, authentication = 0;
  bool passwordEdited = false;

  void Fill(const ConsoleSettings& s);
  void EnableControls(bool enable) override;
  void OnSetActive() override;
  bool OnKillActive() override;

 protected:
  void BuildControls(QBoxLayout* layout) override;
  void OnInitDialog() override;

 private:
  void EnableLogin();
};

class OptionModeSheet : public WizardSheet {
  Q_OBJECT
 public:
  OptionModeSheet(ControlRecord& record, ConsoleUi& ui, QWidget* parent = nullptr);
  ~OptionModeSheet() override;
  // Lists the phone-book entries (false: the wizard cannot run), then SetUp.
  bool Prepare();
  // Copies the live settings into the working copy, adds the pages and fills their fields.
  void SetUp();
  // Prepare, then the wizard; Finish sends the working copy. The result (kFinishResult on Finish).
  int Run();
  ConsoleSettings* WorkingCopy() const { return m_copy.get(); }
  OptionOperationMode* ModePage() const { return m_mode; }
  OptionDialupSetting* DialupPage() const { return m_dialup; }
  OptionDialupParam* SchedulePage() const { return m_schedule; }
  OptionSmartHost* SmartHostPage() const { return m_smartHost; }
  // The enable flags of the later pages for a mode.
  void ApplyMode(int mode);

 protected:
  bool OnWizardFinish() override;

 private:
  std::unique_ptr<ConsoleSettings> m_copy;
  OptionOperationMode* m_mode = nullptr;
  OptionDialupSetting* m_dialup = nullptr;
  OptionDialupParam* m_schedule = nullptr;
  OptionSmartHost* m_smartHost = nullptr;
};
