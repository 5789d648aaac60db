// OptionSheet: the "Options" sheet and its nine pages (see the header).
#include "Brondel/sheets/OptionSheet.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstdlib>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/IPNumEditCtrl.h"
#include "Brondel/controls/SetupFontClass.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/DialogEditIPFilter.h"
#include "Brondel/sheets/SettingsFields.h"
#include "Brondel/sheets/SheetRunner.h"
#include "TraceLog.h"

namespace {
// Message id shown by Option_Limitation::OnOK when the size text does not parse; the page then
// stores neither limit.
constexpr int kStrBadMaxSize = 1517;
// The four octet edits of the DNS address, in the order the octet arrays use: BuildControls
// creates them in this order, and OnInitDialog and OnOK pass this table with octets[0] as the most
// significant byte. EnableControls lists the same ids by hand, so both lists must change together.
constexpr int kDnsIds[4] = {1154, 1155, 1156, 1157};

// A limit is on when it is non-zero and, unsigned, below 0x7FFFFFFF (-1 is off).
bool LimitOn(int64_t value) { return value != 0 && uint32_t(value) < 0x7FFFFFFFu; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Windows account policy

Option_UserPolicy::Option_UserPolicy(QWidget* parent)
    : SheetPage(1364, tr("Windows Account Policy"), parent) {}

// The domain row is built by hand as a label beside combo box 1053. The settings are not read
// here; OnInitDialog fills the combo box later.
void Option_UserPolicy::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1090, tr("The mail server can authenticate mailbox users against the Windows accounts."));
  AddCheck(layout, 1065, tr("Enable Microsoft Windows authentication."));
  AddCheck(layout, 1059, tr("Automatically synchronize mailboxes with Windows accounts"));
  auto* row = new QHBoxLayout;
  row->addWidget(AddLabel(nullptr, 1270, tr("Domain")));
  auto* domains = new QComboBox(this);
  SetControlId(domains, 1053);
  row->addWidget(domains, 1);
  layout->addLayout(row);
  AddSettingNumber(layout, 1117, tr("Synchronizaton period: every"), 1, 48, tr("hours."),
                   VirtualAgentParameters::kAutoSyncMailboxesPeriodRange);
  // Radio id 0 (exclude NOMAILBOX) stands for SystemFlags bit 13 set, and id 1 for the bit clear;
  // OnInitDialog and OnOK both use this mapping.
  m_group = new QButtonGroup(this);
  AddRadio(layout, m_group, 0, 1445, tr("Exclude users of NOMAILBOX group."));
  AddRadio(layout, m_group, 1, 1446, tr("Include users of HASMAILBOX group."));
  AddLabel(layout, 1094, tr("Groups are looked up on the server's machine."));
  // Each toggle of the sync box re-runs EnableSync, so the group radios and the period follow it
  // while the page is open.
  connect(Control<QCheckBox>(1059), &QCheckBox::toggled, this, [this] { EnableSync(); });
}

void Option_UserPolicy::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  Control<QCheckBox>(1065)->setChecked(FlagBit(s.SystemFlags, 4));
  Control<QCheckBox>(1059)->setChecked(FlagBit(s.SystemFlags, 11));
  auto* domains = Control<QComboBox>(1053);
  // AvailLoginDomain holds ';'-separated names, and the loop below skips empty pieces, so "a;;b;"
  // gives two items.
  const QStringList entries = SettingText(s.AvailLoginDomain).split(QLatin1Char(';'));
  const QString current = SettingText(s.LoginDomain);
  int selected = -1;
  for (const QString& entry : entries) {
    if (entry.isEmpty()) continue;
    // Compares without case and keeps only the first match. The combo box count before addItem is
    // the index the entry will get. Example: entries "Alpha;Beta" with current "beta": when Beta
    // is reached the count is 1, so selected becomes 1.
    if (selected < 0 && entry.compare(current, Qt::CaseInsensitive) == 0) selected = domains->count();
    domains->addItem(entry);
  }
  // If no entry matches, the first item is shown; an empty list leaves no selection (-1), which
  // OnOK reads as "keep the stored domain".
  domains->setCurrentIndex(selected >= 0 ? selected : (domains->count() > 0 ? 0 : -1));
  Control<QSpinBox>(1117)->setValue(s.AutoSyncMailboxesPeriod);
  CheckIndex(m_group, FlagBit(s.SystemFlags, 13) ? 0 : 1);
  // Called once after loading because toggled fires only on a change: loading an unchecked box
  // into an unchecked box emits nothing, and the enable state would not match the box.
  EnableSync();
}

void Option_UserPolicy::ApplyFonts() { Fonts()->ApplyDisplayBold(this, {1065, 1445, 1446, 1059}); }

// The group radios and the period spin box are enabled only while automatic synchronization (1059)
// is checked.
void Option_UserPolicy::EnableSync() {
  EnableControlList(this, {1445, 1446, 1117}, Control<QCheckBox>(1059)->isChecked());
}

// Writes the page's controls into the record's live settings, using the same bit numbers
// OnInitDialog reads.
void Option_UserPolicy::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  SetFlagBit(s.SystemFlags, 4, Control<QCheckBox>(1065)->isChecked());
  SetFlagBit(s.SystemFlags, 11, Control<QCheckBox>(1059)->isChecked());
  // Without any entry the stored domain stays as it was.
  auto* domains = Control<QComboBox>(1053);
  if (domains->currentIndex() >= 0) StoreText(s.LoginDomain, domains->currentText());
  s.AutoSyncMailboxesPeriod = Control<QSpinBox>(1117)->value();
  // The inverse of OnInitDialog: radio 0 sets bit 13, radio 1 clears it.
  SetFlagBit(s.SystemFlags, 13, CheckedIndex(m_group) == 0);
}

// ---------------------------------------------------------------------------------------------
// Limitations of mailboxes

Option_Limitation::Option_Limitation(QWidget* parent)
    : SheetPage(1353, tr("Limitations of Mailboxes"), parent) {}

void Option_Limitation::BuildControls(QBoxLayout* layout) {
  QBoxLayout* inner = nullptr;
  AddGroup(layout, 0, tr("Maximal email size"), inner);
  m_size = new QButtonGroup(this);
  // The "no limit" radios (1443 here, 1442 below) take their text from the string table.
  AddRadio(inner, m_size, 0, 1443, LoadStringOrUnknownQ(1443));
  AddRadio(inner, m_size, 1, 1437, tr("No more than"));
  auto* sizeRow = new QHBoxLayout;
  sizeRow->addWidget(AddEdit(nullptr, 1180, QString()), 1);
  sizeRow->addWidget(new QLabel(tr("bytes ( 20480, 10K, or 2M...)"), this));
  inner->addLayout(sizeRow);
  AddGroup(layout, 0, tr("Lifetime of email"), inner);
  m_lifetime = new QButtonGroup(this);
  AddRadio(inner, m_lifetime, 0, 1442, LoadStringOrUnknownQ(1442));
  AddRadio(inner, m_lifetime, 1, 1128, tr("No more than"));
  // A day count of 0 turns the limit off.
  AddUnboundedNumber(inner, 1181, QString(), 1, 360, tr("days"));
  // idClicked passes the radio's id (0 or 1), which ChooseSize and ChooseLifetime use as the
  // chosen index.
  connect(m_size, &QButtonGroup::idClicked, this, &Option_Limitation::ChooseSize);
  connect(m_lifetime, &QButtonGroup::idClicked, this, &Option_Limitation::ChooseLifetime);
}

void Option_Limitation::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  // LimitOn sorts out the stored forms. 0 is off. -1 becomes 0xFFFFFFFF unsigned, which is not
  // below 0x7FFFFFFF, so it is off too. 1048576 is on.
  const bool sizeOn = LimitOn(s.MaxMailSize);
  CheckIndex(m_size, sizeOn ? 1 : 0);
  if (sizeOn)
    Control<QLineEdit>(1180)->setText(QString::fromStdString(m_sizeField.Show(uint32_t(s.MaxMailSize))));
  Control<QLineEdit>(1180)->setEnabled(sizeOn);
  const bool lifeOn = LimitOn(s.MaxExpiryDay);
  CheckIndex(m_lifetime, lifeOn ? 1 : 0);
  if (lifeOn) Control<QSpinBox>(1181)->setValue(s.MaxExpiryDay);
  Control<QSpinBox>(1181)->setEnabled(lifeOn);
}

void Option_Limitation::ChooseSize(int index) {
  CheckIndex(m_size, index);
  auto* edit = Control<QLineEdit>(1180);
  edit->setEnabled(index == 1);
  // Turning the limit on with an empty edit puts "512K" in it, so OnOK has text to parse.
  if (index == 1 && edit->text().isEmpty()) edit->setText(QStringLiteral("512K"));
}

void Option_Limitation::ChooseLifetime(int index) {
  CheckIndex(m_lifetime, index);
  auto* days = Control<QSpinBox>(1181);
  days->setEnabled(index == 1);
  // Turning the lifetime on while the count is 0 (the off value) starts it at 30 days.
  if (index == 1 && days->value() == 0) days->setValue(30);
}

// Parses the size text before anything is written. A parse failure shows message 1517 and returns,
// leaving both stored limits as they were.
void Option_Limitation::OnOK() {
  int64_t size = 0;
  if (CheckedIndex(m_size) == 1) {
    uint32_t parsed = 0;
    if (m_sizeField.Read(Control<QLineEdit>(1180)->text().toStdString(), parsed) !=
        ParseSizeString::kParsed) {
      MessageBoxById(*Ui(), kStrBadMaxSize, this, 0, QMessageBox::Critical);
      return;
    }
    size = parsed;
  }
  // A lifetime counts only when radio 1 is chosen; otherwise 0, which means off.
  int64_t days = CheckedIndex(m_lifetime) == 1 ? Control<QSpinBox>(1181)->value() : 0;
  ConsoleSettings& s = *Record()->Settings();
  // Values LimitOn rejects are stored as 0 (off). Example: a parsed size of 0x80000000 fails
  // LimitOn and is stored as 0, not as a negative int32.
  s.MaxMailSize = LimitOn(size) ? int32_t(size) : 0;
  s.MaxExpiryDay = LimitOn(days) ? int32_t(days) : 0;
  s.Validate();
}

// ---------------------------------------------------------------------------------------------
// Networking parameters

Option_MiscParameters::Option_MiscParameters(QWidget* parent)
    : SheetPage(1355, tr("Networking Parameters"), parent) {}

void Option_MiscParameters::BuildControls(QBoxLayout* layout) {
  QBoxLayout* inner = nullptr;
  AddGroup(layout, 1275, tr("Connetions"), inner);
  m_sessions = new QButtonGroup(this);
  AddRadio(inner, m_sessions, 0, 1297, tr("Without limitation"));
  AddRadio(inner, m_sessions, 1, 1166, tr("No more than"));
  AddSettingNumber(inner, 1182, QString(), 1, 120, tr("connections"),
                   VirtualAgentParameters::kServerMaxConnectionsRange);
  // The spin box shows minutes, while TCPTimeOut holds milliseconds: OnInitDialog divides by 60000
  // and OnOK multiplies back. Example: 5 minutes is stored as 300000.
  AddSettingNumber(inner, 1283, tr("Time-out"), 1, 10000, tr("minutes"),
                   VirtualAgentParameters::kTCPTimeOutRange, 60000);
  AddGroup(layout, 1276, tr("Domain name server"), inner);
  AddCheck(inner, 1300, tr("Let the mail server search for the default DNS."));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr("IP number of the DNS"), this));
  for (int id : kDnsIds) {
    auto* octet = new IPNumEditCtrl(this);
    SetControlId(octet, id);
    octet->setMaximumWidth(48);
    row->addWidget(octet);
  }
  row->addStretch(1);
  inner->addLayout(row);
  AddEdit(layout, 1115, tr("Fully qualified domain name"), 250);
  // The box is hidden and disabled, but OnInitDialog loads it from bit 10 and OnOK writes it back
  // inverted. The bit therefore makes the round trip unchanged.
  QCheckBox* automatic = AddCheck(layout, 1197, tr("Automatically decide acceptable local domain name"));
  automatic->setVisible(false);
  automatic->setEnabled(false);
  connect(m_sessions, &QButtonGroup::idClicked, this, [this] { EnableControls(); });
  connect(Control<QCheckBox>(1300), &QCheckBox::toggled, this, [this] { EnableControls(); });
}

void Option_MiscParameters::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  // The limit counts as on only when the value, read unsigned, is below 257. Example: -1 reads as
  // 0xFFFFFFFF, so the page shows "Without limitation" with 256 in the spin box; 50 shows "No more
  // than" 50.
  const bool limited = uint32_t(s.ServerMaxConnections) < 257;
  CheckIndex(m_sessions, limited ? 1 : 0);
  Control<QSpinBox>(1182)->setValue(limited ? s.ServerMaxConnections : 256);
  // Integer division truncates: 90000 ms shows as 1 minute and is saved back as 60000.
  Control<QSpinBox>(1283)->setValue(int(uint32_t(s.TCPTimeOut) / 60000));
  // Box 1300 ("search for the default DNS") is checked when bit 8 is clear; OnOK stores the
  // inverse.
  Control<QCheckBox>(1300)->setChecked(!FlagBit(s.SystemFlags, 8));
  const uint32_t dns = uint32_t(s.DNSAddress);
  // Splits the address most significant byte first. Example: 0x0A000001 gives 10, 0, 0, 1.
  const uint8_t octets[4] = {uint8_t(dns >> 24), uint8_t(dns >> 16), uint8_t(dns >> 8), uint8_t(dns)};
  WriteOctetEdits(octets, kDnsIds, this);
  // A blank stored name is shown as an empty edit.
  Control<QLineEdit>(1115)->setText(IsBlankText(SettingText(s.DomainName)) ? QString()
                                                                           : SettingText(s.DomainName));
  Control<QCheckBox>(1197)->setChecked(!FlagBit(s.SystemFlags, 10));
  // Sets the initial enable state, because the signals connected in BuildControls fire only on
  // later clicks and toggles.
  EnableControls();
}

void Option_MiscParameters::ApplyFonts() { Fonts()->ApplyDisplayBold(this, {1275, 1276}); }

void Option_MiscParameters::EnableControls() {
  Control<QSpinBox>(1182)->setEnabled(CheckedIndex(m_sessions) == 1);
  // The octet edits are enabled only when the server is not left to find the DNS itself.
  EnableControlList(this, {1154, 1155, 1156, 1157}, !Control<QCheckBox>(1300)->isChecked());
}

void Option_MiscParameters::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  // Computed in 64 bits before narrowing; the largest spin value, 10000 minutes, gives 600000000,
  // which fits in int32.
  s.TCPTimeOut = int32_t(int64_t(Control<QSpinBox>(1283)->value()) * 60000);
  if (CheckedIndex(m_sessions) == 1) {
    const int n = Control<QSpinBox>(1182)->value();
    // A limited count is never stored as 0; 0 becomes 1.
    s.ServerMaxConnections = n == 0 ? 1 : n;
  } else {
    // -1 is the "no limit" value that OnInitDialog reads back as unlimited.
    s.ServerMaxConnections = -1;
  }
  const QString domain = Control<QLineEdit>(1115)->text();
  if (domain.isEmpty()) {
    // An empty edit frees the stored name and leaves it null, so DomainName must hold memory from
    // the C allocator.
    std::free(s.DomainName);
    s.DomainName = nullptr;
  } else {
    StoreText(s.DomainName, domain);
  }
  SetFlagBit(s.SystemFlags, 8, !Control<QCheckBox>(1300)->isChecked());
  SetFlagBit(s.SystemFlags, 10, !Control<QCheckBox>(1197)->isChecked());
  uint8_t octets[4] = {};
  bool empty = false;
  ReadOctetEdits(this, kDnsIds, octets, empty);
  s.DNSAddress =
      int32_t(uint32_t(octets[0]) << 24 | uint32_t(octets[1]) << 16 | uint32_t(octets[2]) << 8 | octets[3]);
}

// ---------------------------------------------------------------------------------------------
// Trace log

// Each box stands for the engine's level of the same name.
const Option_TraceLogSettings::Level Option_TraceLogSettings::kLevels[5] = {
    {1173, "Detailed", TRACE_DETAIL},   {1174, "General infomation", TRACE_INFO},
    {1175, "Warning", TRACE_WARNING},   {1176, "Error", TRACE_ERROR},
    {1177, "Fatal error", TRACE_FATAL},
};

// Each entry pairs a list text with its TraceClass bit. BuildControls stores the bit in each
// item's UserRole data because the list sorts its items, so item order is not table order.
const Option_TraceLogSettings::Category Option_TraceLogSettings::kCategories[9] = {
    {"Core", TRACE_CORE},
    {"SMTP Server", TRACE_SMTP_SERVER},
    {"POP3 Server", TRACE_POP3_SERVER},
    {"SMTP Sender", TRACE_SMTP_SENDER},
    {"POP3 Robot", TRACE_POP3_ROBOT},
    {"Networking", TRACE_NETWORKING},
    {"Dialup Sender", TRACE_DIALUP_SENDER},
    {"Dialup System", TRACE_DIALUP_SYSTEM},
    {"Add-On", TRACE_ADDON},
};

Option_TraceLogSettings::Option_TraceLogSettings(QWidget* parent)
    : SheetPage(1363, tr("Trace Log Settings"), parent) {}

void Option_TraceLogSettings::BuildControls(QBoxLayout* layout) {
  AddCheck(layout, 1127, tr("Enable logging"));
  auto* row = new QHBoxLayout;
  auto* levels = new QVBoxLayout;
  for (const Level& level : kLevels) AddCheck(levels, level.id, tr(level.text));
  levels->addStretch(1);
  row->addLayout(levels);
  auto* categories = new QVBoxLayout;
  categories->addWidget(new QLabel(tr("Error category"), this));
  auto* list = new QListWidget(this);
  SetControlId(list, 1294);
  list->setSelectionMode(QAbstractItemView::MultiSelection);
  // Because of sorting, OnInitDialog and OnOK read each item's bit from its data rather than from
  // its row.
  list->setSortingEnabled(true);
  for (const Category& c : kCategories) {
    auto* item = new QListWidgetItem(tr(c.text));
    item->setData(Qt::UserRole, c.value);
    list->addItem(item);
  }
  categories->addWidget(list);
  row->addLayout(categories, 1);
  layout->addLayout(row);
}

void Option_TraceLogSettings::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  Control<QCheckBox>(1127)->setChecked(s.EnableTraceLog != 0);
  // A box is checked when its level's bit is set in the stored mask.
  for (const Level& level : kLevels) Control<QCheckBox>(level.id)->setChecked(s.TraceLogLevel & level.value);
  auto* list = Control<QListWidget>(1294);
  for (int i = 0; i < list->count(); ++i) {
    list->item(i)->setSelected(s.TraceClass & list->item(i)->data(Qt::UserRole).toInt());
  }
}

// Both masks are rebuilt from zero, so a stored bit that matches no box or list item is cleared on
// OK.
void Option_TraceLogSettings::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  int32_t levels = 0;
  for (const Level& level : kLevels) {
    if (Control<QCheckBox>(level.id)->isChecked()) levels |= level.value;
  }
  int32_t classes = 0;
  auto* list = Control<QListWidget>(1294);
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->isSelected()) classes |= list->item(i)->data(Qt::UserRole).toInt();
  }
  s.TraceLogLevel = levels;
  s.TraceClass = classes;
  s.EnableTraceLog = Control<QCheckBox>(1127)->isChecked() ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Performance

Option_IssueRate::Option_IssueRate(QWidget* parent) : SheetPage(1352, tr("Performance Options"), parent) {}

void Option_IssueRate::BuildControls(QBoxLayout* layout) {
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr("Less"), this));
  auto* slider = new QSlider(Qt::Horizontal, this);
  SetControlId(slider, 1240);
  // The slider's range comes from the parameter's declared range, and its value is stored in
  // IssueRate unchanged.
  slider->setRange(VirtualAgentParameters::kIssueRateRange.low, VirtualAgentParameters::kIssueRateRange.high);
  slider->setTickInterval(100);
  slider->setTickPosition(QSlider::TicksBelow);
  row->addWidget(slider, 1);
  row->addWidget(new QLabel(tr("More"), this));
  layout->addLayout(row);
  AddLabel(layout, 1093, tr("How many messages the server hands to its senders at a time."));
  AddSettingNumber(layout, 1117, tr("Keep free at least"), 1, 99, tr("% disk space"),
                   VirtualAgentParameters::kDiskFreespaceRatioRange, 100);
}

void Option_IssueRate::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  Control<QSlider>(1240)->setValue(s.IssueRate);
  // DiskFreespaceRatio is stored in hundredths of a percent, and the page shows whole percent.
  // Example: 1550 shows as 15 and is saved back as 1500.
  Control<QSpinBox>(1117)->setValue(s.DiskFreespaceRatio / 100);
}

void Option_IssueRate::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  s.IssueRate = Control<QSlider>(1240)->value();
  s.DiskFreespaceRatio = int32_t(int64_t(Control<QSpinBox>(1117)->value()) * 100);
}

// ---------------------------------------------------------------------------------------------
// System security

Option_MgSecurity::Option_MgSecurity(QWidget* parent) : SheetPage(1362, tr("System Security"), parent) {}

void Option_MgSecurity::BuildControls(QBoxLayout* layout) {
  QBoxLayout* inner = nullptr;
  AddGroup(layout, 1275, tr("Windows"), inner);
  AddCheck(inner, 1061, tr("Allow changing the password of Windows users."));
  AddGroup(layout, 1276, tr("BCC Everything"), inner);
  AddCheck(inner, 1077,
           tr("Quietly and secretly make carbon-copies of all email passed through this mail server."));
  AddEdit(inner, 1250, tr("Copy to local mailbox:"), 64);
  // The mailbox edit is enabled only while the copy box is checked. The initial state is set in
  // OnInitDialog, because toggled fires only on a change.
  connect(Control<QCheckBox>(1077), &QCheckBox::toggled, Control<QLineEdit>(1250), &QLineEdit::setEnabled);
}

void Option_MgSecurity::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  Control<QCheckBox>(1061)->setChecked(FlagBit(s.SystemFlags, 0));
  Control<QCheckBox>(1077)->setChecked(FlagBit(s.SystemFlags, 2));
  Control<QLineEdit>(1250)->setText(SettingText(s.SecretCCmailbox));
  Control<QLineEdit>(1250)->setEnabled(FlagBit(s.SystemFlags, 2));
}

void Option_MgSecurity::ApplyFonts() { Fonts()->ApplyDisplayBold(this, {1275, 1276}); }

void Option_MgSecurity::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  SetFlagBit(s.SystemFlags, 0, Control<QCheckBox>(1061)->isChecked());
  // Bit 2 is set only when SecretCCmailbox is non-null after the store, so the copy cannot be on
  // without a stored mailbox. Unchecking clears the bit but keeps the stored mailbox text.
  if (Control<QCheckBox>(1077)->isChecked()) {
    StoreTextBlankRule(s.SecretCCmailbox, Control<QLineEdit>(1250)->text());
    SetFlagBit(s.SystemFlags, 2, s.SecretCCmailbox != nullptr);
  } else {
    SetFlagBit(s.SystemFlags, 2, false);
  }
}

// ---------------------------------------------------------------------------------------------
// POP3

Option_POP3_Parameters::Option_POP3_Parameters(QWidget* parent)
    : SheetPage(1358, tr("POP3 Related Parameters"), parent) {}

void Option_POP3_Parameters::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1267, tr("POP3 Server ( inbound connections )"));
  connect(AddButton(layout, 1163, tr("IP Address Access Restrictions for Inbound POP3 clients")),
          &QPushButton::clicked, this, &Option_POP3_Parameters::OnEditAccessList);
  AddLabel(
      layout, 1268,
      tr("POP3 Robots ( outbound connections; automatically donwload email from external POP3 accounts )"));
  AddSettingNumber(layout, 1116, tr("POP3 retrieving interval"), 3, 10080, tr("minutes"),
                   VirtualAgentParameters::kPOP3FetchDurationRange);
  AddCheck(layout, 1103, tr("Downloading email upon startup."));
}

void Option_POP3_Parameters::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  // The page works on its own copy of the record's POP3 access list; the record changes only in
  // OnOK.
  m_list = Record()->Pop3List();
  Control<QSpinBox>(1116)->setValue(s.POP3FetchDuration);
  Control<QCheckBox>(1103)->setChecked(FlagBit(s.SystemFlags, 9));
}

void Option_POP3_Parameters::ApplyFonts() { Fonts()->ApplyDisplayBold(this, {1267, 1268}); }

void Option_POP3_Parameters::OnEditAccessList() {
  DialogEditIPFilter dialog(*Ui(), this);
  // The dialog edits a copy; only an accepted dialog replaces the page's list, so Cancel discards
  // the dialog's changes.
  dialog.List() = m_list;
  if (RunModal(dialog) == QDialog::Accepted) m_list = dialog.List();
}

void Option_POP3_Parameters::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  SetFlagBit(s.SystemFlags, 9, Control<QCheckBox>(1103)->isChecked());
  s.POP3FetchDuration = Control<QSpinBox>(1116)->value();
  // Copies the page's list back, including changes made in any accepted dialog.
  Record()->Pop3List() = m_list;
}

// ---------------------------------------------------------------------------------------------
// SMTP

Option_SMTP_Parameters::Option_SMTP_Parameters(QWidget* parent)
    : SheetPage(1361, tr("SMTP Related Parameters"), parent) {}

void Option_SMTP_Parameters::BuildControls(QBoxLayout* layout) {
  AddCheck(layout, 1076,
           tr("Don't lookup hostname on inbound intranet clients. (Recommanded for DHCP configurations)"));
  AddCheck(layout, 1070,
           tr("Check free space of local mailboxes if any of the receivers refers to a local mailbox."));
  AddCheck(layout, 1062, tr("Don't bounce error messages to non-local mailboxes."));
  AddSettingNumber(layout, 1185, tr("Retry sending"), 1, 500, tr("tries"),
                   VirtualAgentParameters::kMAXSendRetryRange);
  AddSettingNumber(layout, 1186, tr("Resend every"), 3, 500, tr("minutes"),
                   VirtualAgentParameters::kReSendIntervalRange);
}

void Option_SMTP_Parameters::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  Control<QCheckBox>(1076)->setChecked(FlagBit(s.SystemFlags, 1));
  Control<QCheckBox>(1070)->setChecked(FlagBit(s.SystemFlags, 7));
  Control<QCheckBox>(1062)->setChecked(FlagBit(s.SystemFlags, 14));
  // Bit 6 has no control on this page. It is kept here so OnOK writes back the value it had when
  // the page opened.
  m_bit6 = FlagBit(s.SystemFlags, 6);
  Control<QSpinBox>(1185)->setValue(s.MAXSendRetry);
  Control<QSpinBox>(1186)->setValue(s.ReSendInterval);
}

void Option_SMTP_Parameters::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  SetFlagBit(s.SystemFlags, 1, Control<QCheckBox>(1076)->isChecked());
  SetFlagBit(s.SystemFlags, 7, Control<QCheckBox>(1070)->isChecked());
  SetFlagBit(s.SystemFlags, 14, Control<QCheckBox>(1062)->isChecked());
  SetFlagBit(s.SystemFlags, 6, m_bit6);
  s.MAXSendRetry = Control<QSpinBox>(1185)->value();
  s.ReSendInterval = Control<QSpinBox>(1186)->value();
}

// ---------------------------------------------------------------------------------------------
// Management

Option_Management_Settings::Option_Management_Settings(QWidget* parent)
    : SheetPage(1354, tr("Management Settings"), parent) {}

void Option_Management_Settings::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1267, tr("Moderator of Documents Manager. "));
  AddEdit(layout, 1111, QString(), 64);
  AddLabel(layout, 1268,
           tr("Only emails from the moderator which is a valid local mailbox can refresh documents."));
}

void Option_Management_Settings::OnInitDialog() {
  Control<QLineEdit>(1111)->setText(SettingText(Record()->Settings()->DocumentOwner));
}

void Option_Management_Settings::ApplyFonts() { Fonts()->ApplyDisplayBold(this, {1267}); }

void Option_Management_Settings::OnOK() {
  // The moderator field shares StoreTextBlankRule with the secret-copy mailbox on the security
  // page.
  StoreTextBlankRule(Record()->Settings()->DocumentOwner, Control<QLineEdit>(1111)->text());
}

// ---------------------------------------------------------------------------------------------

OptionSheet::OptionSheet(ControlRecord& record, ConsoleUi& ui, QWidget* parent)
    : PropertySheet(LoadStringOrUnknownQ(kStrOptionsCaption), record, ui, parent) {}

void OptionSheet::AddPages() {
  const ServerStub* stub = Record().Stub();
  // The Windows page is added only when a stub exists and its ServerFlags has bit 0x8000 set; with
  // no stub, eight pages are added.
  AddPages(stub && (stub->ServerFlags() & 0x8000));
}

// The page order here is the order the sheet shows; the Windows policy page comes first when
// present.
void OptionSheet::AddPages(bool windowsPage) {
  if (windowsPage) AddPage(new Option_UserPolicy(this));
  AddPage(new Option_Limitation(this));
  AddPage(new Option_MiscParameters(this));
  AddPage(new Option_TraceLogSettings(this));
  AddPage(new Option_IssueRate(this));
  AddPage(new Option_MgSecurity(this));
  AddPage(new Option_POP3_Parameters(this));
  AddPage(new Option_SMTP_Parameters(this));
  AddPage(new Option_Management_Settings(this));
}
