// OptionModeSheet: the operating-mode wizard and its four pages (see the header).
#include "Brondel/sheets/OptionModeSheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/SetupFontClass.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/SettingsFields.h"
#include "Brondel/sheets/SheetRunner.h"

namespace {

constexpr int kStrIllegalTime = 1478;
constexpr int kStrNoDialupEntry = 1521;
constexpr int kStrNoRelayHost = 1496;
constexpr const char* kAutoDial = ".autodial";

// Returns null when the page's top-level window is not a WizardSheet, so every caller checks the
// result before setting wizard buttons.
WizardSheet* WizardOf(QWidget* page) { return qobject_cast<WizardSheet*>(page->window()); }

// Matches the dial-up entry marker without regard to case, so ".AutoDial" stored in the settings
// also counts as auto-dial.
bool IsAutoDial(const QString& entry) {
  return entry.compare(QLatin1String(kAutoDial), Qt::CaseInsensitive) == 0;
}

// The ports a smart host can listen on.
constexpr VirtualAgentParameters::Range kPortRange{1, 65535};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mode page

OptionOperationMode::OptionOperationMode(QWidget* parent)
    : SheetPage(1356, tr("Type of Environment"), parent) {}

// The button-group ids 0, 1 and 2 are the mode indices kept in mode and passed to
// OptionModeSheet::ApplyMode: 0 dedicated line, 1 dial-up, 2 smart host.
void OptionOperationMode::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1284, tr("Please choose the way your mail server connect to the Internet."));
  m_modes = new QButtonGroup(this);
  AddRadio(layout, m_modes, 0, kDedicated, tr("Dedicated Line"));
  AddLabel(layout, 0,
           tr("Network always present. Connect to the Internet all the time,\nor setup your mail server "
              "in a LAN environment."));
  AddRadio(layout, m_modes, 1, kDialup, tr("Dial-up to Network"));
  AddLabel(layout, 0,
           tr("Connect to the Internet with a modem. Quorvex will route all outgoing messages to the mail "
              "server of your ISP."));
  AddRadio(layout, m_modes, 2, kSmartHost, tr("Smart Host (upstream SMTP server)"));
  AddLabel(layout, 0,
           tr("The mail server sits behind the firewall, or it can not operate independently, so all the "
              "messages have to route to another mail server."));
  AddLabel(layout, 0, tr("Some settings take effect only after the mail server service restarts."));
  // Each click goes through Choose, so the wizard buttons follow the chosen mode at once.
  connect(m_modes, &QButtonGroup::idClicked, this, &OptionOperationMode::Choose);
}

void OptionOperationMode::ApplyFonts() {
  Fonts()->ApplyDisplayBoldItalic(this, {1284});
  Fonts()->ApplyDisplayBold(this, {kDedicated, kDialup, kSmartHost});
}

// A stored mode outside 0..2 falls back to 0, and the dial-up choice stays disabled when
// dialupAvailable is zero.
void OptionOperationMode::OnInitDialog() {
  CheckIndex(m_modes, mode >= 0 && mode <= 2 ? mode : 0);
  Control<QRadioButton>(kDialup)->setEnabled(dialupAvailable != 0);
  if (mode == 0) SetButtons();
}

// A dedicated line needs none of the later pages, so index 0 offers Finish; the other modes go on
// to the next page.
void OptionOperationMode::SetButtons() {
  if (WizardSheet* wizard = WizardOf(this)) {
    wizard->SetWizardButtons(CheckedIndex(m_modes) == 0 ? WizardSheet::kFinish
                                                        : WizardSheet::kBack | WizardSheet::kNext);
  }
}

void OptionOperationMode::OnSetActive() { SetButtons(); }

void OptionOperationMode::Choose(int index) {
  CheckIndex(m_modes, index);
  SetButtons();
}

// Storing the mode and calling ApplyMode here, before the next page shows, decides which later
// pages have their controls enabled.
bool OptionOperationMode::OnKillActive() {
  mode = CheckedIndex(m_modes);
  if (auto* wizard = qobject_cast<OptionModeSheet*>(window())) wizard->ApplyMode(mode);
  return true;
}

void EnabledPage::ApplyFonts() { Fonts()->ApplyDisplayBoldItalic(this, {1284}); }

// A page whose controls are not built yet only keeps the flag; its OnInitDialog later applies it
// through EnableControls(EnableFlag()).
void EnabledPage::SetEnableFlag(bool enable) {
  m_enable = enable;
  if (IsCreated()) EnableControls(enable);
}

// ---------------------------------------------------------------------------------------------
// Dial-up page

OptionDialupSetting::OptionDialupSetting(QWidget* parent) : EnabledPage(1348, tr("Dialup"), parent) {}

// An entry equal to the auto-dial marker sets autoDial and clears the login name, since no real
// entry is in use.
void OptionDialupSetting::Fill(const ConsoleSettings& s) {
  entryName = SettingText(s.DialupEntry);
  autoDial = IsAutoDial(entryName) ? 1 : 0;
  loginName = autoDial ? QString() : SettingText(s.DialupUser);
  loginDomain = SettingText(s.DialupDomain);
  // The stored password never reaches the page: the edit shows a placeholder.
  password = QString::fromLatin1(kPasswordPlaceholder);
  passwordEdited = false;
  retryCount = s.DialupFailedRetry;
  retryWait = s.DialupFailedWait;
  // Bit 9 of SystemFlags is the dial-on-startup choice; OnWizardFinish writes it back with
  // SetFlagBit.
  dialAtStart = FlagBit(s.SystemFlags, 9) ? 1 : 0;
}

void OptionDialupSetting::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1284, tr("Dialup Settings"));
  AddCheck(layout, kAtStart, tr("Dialing on startup."));
  AddCheck(layout, kAutoDial,
           tr("Ask the operating system dialing automatically. (ie, auto-dial, or dial-on-demand)"));
  auto* grid = new QGridLayout;
  auto* entry = new QComboBox(this);
  SetControlId(entry, kEntry);
  // Each label is its control's buddy: its "&" marks the mnemonic instead of showing.
  auto label = [this](const char* text, QWidget* buddy) {
    auto* l = new QLabel(tr(text), this);
    l->setBuddy(buddy);
    return l;
  };
  grid->addWidget(label("Dialup &Entry", entry), 0, 0);
  grid->addWidget(entry, 0, 1);
  const struct {
    int id;
    const char* label;
  } edits[] = {{kUser, "Login &Name"}, {kPassword, "Login &Password"}, {kDomain, "Login &Domain"}};
  int row = 1;
  for (const auto& e : edits) {
    // With no layout given, the edit is placed in the grid by hand on the next lines.
    QLineEdit* edit = AddEdit(nullptr, e.id, QString());
    grid->addWidget(label(e.label, edit), row, 0);
    grid->addWidget(edit, row++, 1);
  }
  // row was already advanced past the last edit, so row - 1 puts the note beside the last edit in
  // the grid.
  grid->addWidget(new QLabel(tr("(might left blank)"), this), row - 1, 2);
  layout->addLayout(grid);
  Control<QLineEdit>(kPassword)->setEchoMode(QLineEdit::Password);
  AddNumber(layout, kRetries, tr("Retry"), 0, 360, tr("times"));
  AddNumber(layout, kWait, tr("Wait"), 1, 32767, tr("seconds"));
  // Toggling auto-dial re-runs EnableConnection, so the entry, login and retry fields follow the
  // check box.
  connect(Control<QCheckBox>(kAutoDial), &QCheckBox::toggled, this, [this] { EnableConnection(); });
  // textEdited fires only on user edits and not on setText, so the placeholder filled in by
  // OnInitDialog never counts as an edit.
  connect(Control<QLineEdit>(kPassword), &QLineEdit::textEdited, this, [this] { passwordEdited = true; });
}

// Entries are listed sorted without regard to case; with no entry selected at first, the stored
// name picks the first entry that starts with it, e.g. "Office" selects "Office Line" when that
// sorts first.
void OptionDialupSetting::OnInitDialog() {
  Control<QCheckBox>(kAtStart)->setChecked(dialAtStart);
  Control<QLineEdit>(kUser)->setText(loginName);
  Control<QLineEdit>(kPassword)->setText(password);
  // Reset after setText so that filling the page leaves the password counted as unedited.
  passwordEdited = false;
  Control<QLineEdit>(kDomain)->setText(loginDomain);
  Control<QSpinBox>(kRetries)->setValue(retryCount);
  Control<QSpinBox>(kWait)->setValue(retryWait);
  auto* list = Control<QComboBox>(kEntry);
  QStringList names;
  for (const std::string& e : entries) names << QString::fromStdString(e);
  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  list->addItems(names);
  list->setCurrentIndex(-1);
  // Applies the page flag before the auto-dial box is checked; the EnableConnection call at the
  // end then narrows the connection fields to the box's final state.
  EnableControls(EnableFlag());
  if (!IsAutoDial(entryName)) {
    for (int i = 0; i < list->count(); ++i) {
      if (list->itemText(i).startsWith(entryName, Qt::CaseInsensitive)) {
        list->setCurrentIndex(i);
        break;
      }
    }
  } else {
    Control<QCheckBox>(kAutoDial)->setChecked(true);
  }
  EnableConnection();
}

// Enables or disables every control; when enabling, EnableConnection then switches the connection
// fields off again if auto-dial is checked.
void OptionDialupSetting::EnableControls(bool enable) {
  EnableControlList(this, {kRetries, 1284, kEntry, kUser, kPassword, kDomain, kWait, kAtStart, kAutoDial},
                    enable);
  if (enable) EnableConnection();
}

// The connection fields are usable only when the page is enabled and auto-dial is off; the two
// check boxes keep the state EnableControls gave them.
void OptionDialupSetting::EnableConnection() {
  const bool manual = EnableFlag() && !Control<QCheckBox>(kAutoDial)->isChecked();
  EnableControlList(this, {kEntry, kUser, kPassword, kDomain, kRetries, kWait}, manual);
}

void OptionDialupSetting::OnSetActive() {
  if (WizardSheet* wizard = WizardOf(this)) wizard->SetWizardButtons(WizardSheet::kBack | WizardSheet::kNext);
}

// entryName becomes empty when no entry is selected, which OnWizardFinish rejects in dial-up mode.
bool OptionDialupSetting::OnKillActive() {
  dialAtStart = Control<QCheckBox>(kAtStart)->isChecked() ? 1 : 0;
  autoDial = Control<QCheckBox>(kAutoDial)->isChecked() ? 1 : 0;
  loginName = Control<QLineEdit>(kUser)->text();
  password = Control<QLineEdit>(kPassword)->text();
  loginDomain = Control<QLineEdit>(kDomain)->text();
  retryCount = Control<QSpinBox>(kRetries)->value();
  retryWait = Control<QSpinBox>(kWait)->value();
  auto* list = Control<QComboBox>(kEntry);
  entryName = list->currentIndex() >= 0 ? list->currentText() : QString();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Schedule page

OptionDialupParam::OptionDialupParam(ConsoleSettings& copy, QWidget* parent)
    : EnabledPage(1349, tr("Dialup Parameters"), parent), m_copy(copy) {}

void OptionDialupParam::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1284, tr("Dialup settings"));
  m_mode = new QButtonGroup(this);
  AddRadio(layout, m_mode, 0, kPeriodic, tr("Dialing periodically"));
  AddNumber(layout, kInterval, tr("Every"), 1, 360, tr("minute(s)."));
  auto* hours = new QGridLayout;
  // Twenty-four checkable hour buttons in two rows of twelve; button kFirstHour + h stands for bit
  // h of the hour mask.
  for (int h = 0; h < 24; ++h) {
    auto* button = new QPushButton(QString::asprintf("%02d", h), this);
    SetControlId(button, kFirstHour + h);
    button->setCheckable(true);
    button->setMaximumWidth(32);
    hours->addWidget(button, h / 12, h % 12);
  }
  layout->addLayout(hours);
  AddRadio(layout, m_mode, 1, kAtTimes, tr("Dialing at specific time"));
  auto* row = new QHBoxLayout;
  auto* times = new QListWidget(this);
  SetControlId(times, kTimes);
  // Items read "HH:MM" with two-digit padding, so sorting the text also orders them by time of
  // day.
  times->setSortingEnabled(true);
  row->addWidget(times, 1);
  auto* edit = new QVBoxLayout;
  auto* at = new QHBoxLayout;
  at->addWidget(AddEdit(nullptr, kHour, QString(), 2));
  at->addWidget(new QLabel(QStringLiteral(":"), this));
  at->addWidget(AddEdit(nullptr, kMinute, QString(), 2));
  edit->addLayout(at);
  connect(AddButton(edit, kAdd, tr("<- Add to list")), &QPushButton::clicked, this,
          &OptionDialupParam::OnAddTime);
  connect(AddButton(edit, kDelete, tr("Delete")), &QPushButton::clicked, this,
          &OptionDialupParam::OnDeleteTime);
  edit->addStretch(1);
  row->addLayout(edit);
  layout->addLayout(row);
  connect(m_mode, &QButtonGroup::idClicked, this, &OptionDialupParam::ChooseMode);
}

// Bits 0..23 of DialupWorkingHour are the hour buttons and bit 31 selects dialing at specific
// times.
void OptionDialupParam::OnInitDialog() {
  SetHourButtons(uint32_t(m_copy.DialupWorkingHour));
  Control<QSpinBox>(kInterval)->setValue(m_copy.DialupDuration);
  CheckIndex(m_mode, (uint32_t(m_copy.DialupWorkingHour) >> 31) ? 1 : 0);
  // DialupAt is a counted array: element 0 holds the count, then minutes since midnight, e.g. {2,
  // 450, 1080} lists 07:30 and 18:00.
  if (m_copy.DialupAt) {
    for (uint16_t i = 1; i <= m_copy.DialupAt[0]; ++i)
      AddDialTime(m_copy.DialupAt[i] / 60, m_copy.DialupAt[i] % 60);
  }
  EnableControls(EnableFlag());
}

void OptionDialupParam::SetHourButtons(uint32_t mask) {
  for (int h = 0; h < 24; ++h) Control<QPushButton>(kFirstHour + h)->setChecked((mask >> h) & 1u);
}

uint32_t OptionDialupParam::GetHourButtons() const {
  uint32_t mask = 0;
  for (int h = 0; h < 24; ++h) {
    if (Control<QPushButton>(kFirstHour + h)->isChecked()) mask |= 1u << h;
  }
  return mask;
}

// Rejects hours outside 0..23 and minutes outside 0..59 with an error box; a time already listed
// returns true without a second item, e.g. 08:05 is kept once as value 485.
bool OptionDialupParam::AddDialTime(int hour, int minute) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
    MessageBoxById(*Ui(), kStrIllegalTime, this, 0, QMessageBox::Critical);
    return false;
  }
  auto* list = Control<QListWidget>(kTimes);
  const int value = hour * 60 + minute;
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toInt() == value) return true;
  }
  auto* item = new QListWidgetItem(QString::asprintf("%02d:%02d", hour, minute));
  item->setData(Qt::UserRole, value);
  list->addItem(item);
  return true;
}

void OptionDialupParam::OnAddTime() {
  AddDialTime(NumberOf(Control<QLineEdit>(kHour)->text()), NumberOf(Control<QLineEdit>(kMinute)->text()));
}

// Removes only an item that is both current and selected; deleting a QListWidgetItem also takes it
// out of its list.
void OptionDialupParam::OnDeleteTime() {
  QListWidgetItem* item = Control<QListWidget>(kTimes)->currentItem();
  if (item && item->isSelected()) delete item;
}

void OptionDialupParam::ChooseMode(int index) {
  CheckIndex(m_mode, index);
  EnableModeControls();
}

// Disabling switches off every schedule control; enabling leaves the choice between periodic and
// specific-time controls to EnableModeControls.
void OptionDialupParam::EnableControls(bool enable) {
  EnableControlList(this, {kPeriodic, kAtTimes, 1284}, enable);
  if (enable) {
    EnableModeControls();
    return;
  }
  EnableControlList(this, {kInterval, kTimes, kHour, kMinute, kAdd, kDelete}, false);
  for (int h = 0; h < 24; ++h) EnableControlList(this, {kFirstHour + h}, false);
}

// Periodic mode enables the interval and hour buttons; specific-time mode enables the time list,
// its edits and the add and delete buttons.
void OptionDialupParam::EnableModeControls() {
  const bool periodic = CheckedIndex(m_mode) == 0;
  EnableControlList(this, {kInterval}, periodic);
  for (int h = 0; h < 24; ++h) EnableControlList(this, {kFirstHour + h}, periodic);
  EnableControlList(this, {kTimes, kAdd, kHour, kMinute, kDelete}, !periodic);
}

// Refreshes the mode controls only on an enabled page, so a disabled page stays fully disabled.
void OptionDialupParam::OnSetActive() {
  if (EnableFlag()) EnableModeControls();
}

// Unlike the other pages, this one writes straight into the shared settings copy, which it holds
// by reference.
bool OptionDialupParam::OnKillActive() {
  auto* list = Control<QListWidget>(kTimes);
  if (CheckedIndex(m_mode) == 1 && list->count() == 0) {
    // Specific times without any time: dial periodically instead (the interval is never below 1).
    CheckIndex(m_mode, 0);
    if (EnableFlag()) EnableModeControls();
  }
  // The hour mask is kept in either mode and bit 31 marks specific times, e.g. hours 8 and 9 with
  // specific times give 0x80000300.
  uint32_t hours = GetHourButtons();
  if (CheckedIndex(m_mode) == 1) hours |= 0x80000000u;
  m_copy.DialupWorkingHour = int32_t(hours);
  m_copy.DialupDuration = Control<QSpinBox>(kInterval)->value();
  // The old array is freed before the list is stored again; with no times left, DialupAt stays
  // null.
  std::free(m_copy.DialupAt);
  m_copy.DialupAt = nullptr;
  if (list->count() > 0) {
    // One extra element holds the count, the same layout OnInitDialog reads; the times go in list
    // order, which is sorted.
    auto* at = static_cast<uint16_t*>(std::calloc(size_t(list->count()) + 1, sizeof(uint16_t)));
    at[0] = uint16_t(list->count());
    for (int i = 0; i < list->count(); ++i) at[i + 1] = uint16_t(list->item(i)->data(Qt::UserRole).toInt());
    m_copy.DialupAt = at;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Smart-host page

OptionSmartHost::OptionSmartHost(QWidget* parent) : EnabledPage(1360, tr("Smart Host"), parent) {}

void OptionSmartHost::Fill(const ConsoleSettings& s) {
  address = SettingText(s.OutgoingSMTP);
  port = s.OutgoingSMTPPort;
  // Bit 12 of SystemFlags is the SMTP authentication choice, written back by OnWizardFinish.
  authentication = FlagBit(s.SystemFlags, 12) ? 1 : 0;
  login = SettingText(s.SmartHostUsername);
  password = QString::fromLatin1(kPasswordPlaceholder);
  passwordEdited = false;
}

void OptionSmartHost::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1284, tr("Host Name of the Smart Host"));
  AddEdit(layout, kAddress, tr("SMTP server address"));
  AddSettingNumber(layout, kPort, tr("SMTP server port number"), 1, 32767, QString(), kPortRange);
  AddCheck(layout, kAuth, tr("The SMTP server requires authentication (SMTP AUTH)"));
  AddEdit(layout, kLogin, tr("Login name"));
  AddEdit(layout, kPassword, tr("Login password"))->setEchoMode(QLineEdit::Password);
  connect(Control<QCheckBox>(kAuth), &QCheckBox::toggled, this, [this] { EnableLogin(); });
  connect(Control<QLineEdit>(kPassword), &QLineEdit::textEdited, this, [this] { passwordEdited = true; });
}

void OptionSmartHost::OnInitDialog() {
  Control<QLineEdit>(kAddress)->setText(address);
  Control<QSpinBox>(kPort)->setValue(port);
  Control<QCheckBox>(kAuth)->setChecked(authentication);
  Control<QLineEdit>(kLogin)->setText(login);
  // The edit always starts with the placeholder, so the stored password is shown only as that
  // placeholder.
  Control<QLineEdit>(kPassword)->setText(QString::fromLatin1(kPasswordPlaceholder));
  passwordEdited = false;
  EnableControls(EnableFlag());
}

// EnableLogin runs on both paths, so the login fields need both the page flag and the
// authentication box.
void OptionSmartHost::EnableControls(bool enable) {
  EnableControlList(this, {1284, kAddress, kPort, kAuth}, enable);
  EnableLogin();
}

void OptionSmartHost::EnableLogin() {
  EnableControlList(this, {kLogin, kPassword}, EnableFlag() && Control<QCheckBox>(kAuth)->isChecked());
}

// The smart-host page is the last one, so it offers Back and Finish only.
void OptionSmartHost::OnSetActive() {
  if (WizardSheet* wizard = WizardOf(this))
    wizard->SetWizardButtons(WizardSheet::kBack | WizardSheet::kFinish);
}

bool OptionSmartHost::OnKillActive() {
  address = Control<QLineEdit>(kAddress)->text();
  port = Control<QSpinBox>(kPort)->value();
  authentication = Control<QCheckBox>(kAuth)->isChecked() ? 1 : 0;
  login = Control<QLineEdit>(kLogin)->text();
  password = Control<QLineEdit>(kPassword)->text();
  return true;
}

// ---------------------------------------------------------------------------------------------

OptionModeSheet::OptionModeSheet(ControlRecord& record, ConsoleUi& ui, QWidget* parent)
    : WizardSheet(tr("Operating Mode"), record, ui, parent) {}

OptionModeSheet::~OptionModeSheet() = default;

// Fails when the record has no settings or when LoadDialupEntries returns nonzero; nothing is
// built in either case.
bool OptionModeSheet::Prepare() {
  if (!Record().Settings() || Record().LoadDialupEntries()) return false;
  SetUp();
  return true;
}

// Pages edit one normalised working copy of the settings; the schedule page keeps a reference to
// it, so m_copy must live while the pages are in use.
void OptionModeSheet::SetUp() {
  m_copy = std::make_unique<ConsoleSettings>();
  m_copy->CopyFrom(Record().Settings());
  m_copy->Normalise();
  m_mode = new OptionOperationMode(this);
  m_dialup = new OptionDialupSetting(this);
  m_schedule = new OptionDialupParam(*m_copy, this);
  m_smartHost = new OptionSmartHost(this);
  for (SheetPage* page : std::initializer_list<SheetPage*>{m_mode, m_dialup, m_schedule, m_smartHost})
    AddPage(page);
  m_mode->dialupAvailable = Record().DialupEntriesListed();
  m_mode->mode = m_copy->OperatingMode;
  m_dialup->entries = Record().DialupEntries();
  m_dialup->Fill(*m_copy);
  m_smartHost->Fill(*m_copy);
}

// The working copy is dropped after the dialog ends, whatever its result.
int OptionModeSheet::Run() {
  if (!Prepare()) return QDialog::Rejected;
  const int result = RunModal(*this);
  m_copy.reset();
  return result;
}

// Dial-up (1) enables all three later pages; smart host (2) enables only the smart-host page; a
// dedicated line (0) enables none.
void OptionModeSheet::ApplyMode(int mode) {
  m_dialup->SetEnableFlag(mode == 1);
  m_schedule->SetEnableFlag(mode == 1);
  m_smartHost->SetEnableFlag(mode == 1 || mode == 2);
}

// The dial-at-start bit is written in every mode; dial-up values go in only for mode 1, and
// smart-host values for modes 1 and 2.
bool OptionModeSheet::OnWizardFinish() {
  ConsoleSettings& c = *m_copy;
  const int mode = m_mode->mode;
  SetFlagBit(c.SystemFlags, 9, m_dialup->dialAtStart);
  c.OperatingMode = mode;
  if (mode == 1) {
    c.DialupFailedWait = m_dialup->retryWait;
    c.DialupFailedRetry = m_dialup->retryCount;
    // With auto-dial, only the marker is stored as the entry, and the user, domain and password in
    // the copy stay as they were.
    if (m_dialup->autoDial) {
      StoreText(c.DialupEntry, QString::fromLatin1(kAutoDial));
    } else {
      StoreTextBlankRule(c.DialupEntry, m_dialup->entryName);
      StoreTextBlankRule(c.DialupUser, m_dialup->loginName);
      StoreTextBlankRule(c.DialupDomain, m_dialup->loginDomain);
      // Passwords are written only when the user typed in the edit, so the placeholder never
      // replaces a stored password.
      if (m_dialup->passwordEdited) StoreTextBlankRule(c.DialupPassword, m_dialup->password);
    }
  }
  if (mode == 1 || mode == 2) {
    StoreTextBlankRule(c.OutgoingSMTP, m_smartHost->address);
    c.OutgoingSMTPPort = m_smartHost->port & 0xFFFF;
    SetFlagBit(c.SystemFlags, 12, m_smartHost->authentication);
    if (m_smartHost->authentication) {
      StoreTextBlankRule(c.SmartHostUsername, m_smartHost->login);
      if (m_smartHost->passwordEdited) StoreTextBlankRule(c.SmartHostPassword, m_smartHost->password);
    }
  }
  // Dial-up without an entry falls back to mode 0 after a message; the values already stored are
  // still sent.
  if (mode == 1 && IsBlankText(SettingText(c.DialupEntry))) {
    Ui().Message(this, QMessageBox::Critical, LoadStringOrUnknownQ(kStrAppCaption),
                 LoadStringOrUnknownQ(kStrNoDialupEntry));
    c.OperatingMode = 0;
  }
  // Any non-zero mode with no outgoing server stored also falls back to mode 0.
  if (c.OperatingMode != 0 && !c.OutgoingSMTP) {
    Ui().Message(this, QMessageBox::Critical, LoadStringOrUnknownQ(kStrAppCaption),
                 LoadStringOrUnknownQ(kStrNoRelayHost));
    c.OperatingMode = 0;
  }
  ServerStub* stub = Record().Stub();
  // rc stays -1 without a stub, and the short-circuit in the test below then keeps stub from being
  // dereferenced.
  int rc = -1;
  {
    ScopedWait wait(&Ui());
    if (stub) rc = stub->SetServerSettings(c);
  }
  // Clears bit 31 of the mode in the copy after sending and before the copy is installed.
  c.OperatingMode = int32_t(uint32_t(c.OperatingMode) & 0x7FFFFFFFu);
  // Only a zero result and a zero last status replace the record's settings with a fresh
  // normalised copy; otherwise an error box is shown and the old settings stay in place.
  if (rc == 0 && stub->LastStatus() == 0) {
    auto live = std::make_unique<ConsoleSettings>();
    live->CopyFrom(&c);
    live->Normalise();
    Record().ReplaceSettings(std::move(live));
  } else {
    MessageBoxById(Ui(), kStrCannotModifySettings, this, 0, QMessageBox::Critical);
  }
  // Returns true in every case, so the wizard closes even after a failed save.
  return true;
}
