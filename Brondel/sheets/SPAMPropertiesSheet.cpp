// SPAMPropertiesSheet: the anti-spam sheet, its virus scanner and options pages (see the header).
#include "Brondel/sheets/SPAMPropertiesSheet.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <cstdlib>
#include <vector>

#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/SetupFontClass.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/AntiSpamClassPages.h"
#include "Brondel/sheets/CFilenameFilterDlg.h"
#include "Brondel/sheets/CSetSizeDlg.h"
#include "Brondel/sheets/SettingsFields.h"
#include "Brondel/sheets/SheetRunner.h"

namespace {

constexpr int kStrScanPrompt = 1620;

// The old text is freed and replaced by a malloc'd copy, or by null for an empty text, so an empty
// joined pattern set leaves the setting absent.
void ReplaceText(char*& field, const std::string& text) {
  std::free(field);
  field = text.empty() ? nullptr : strdup(text.c_str());
}

// TrustDomains holds the four class policies behind its count; a record without them gets the
// defaults, so that the class pages have a policy to edit.
void EnsureClassPolicies(ControlRecord& record) {
  // Nothing is done without a settings record, or when the last class already has a policy.
  if (!record.Settings() || record.ClassPolicy(ControlRecord::kClassCount - 1)) return;
  const size_t words = ControlRecord::kClassCount * ControlRecord::kClassPolicySize / 2;
  // The buffer holds words + 1 16-bit values: the first stores the count, and the rest, zeroed by
  // calloc, hold the policies. Whatever the old TrustDomains block held is discarded.
  auto* trust = static_cast<uint16_t*>(std::calloc(words + 1, sizeof(uint16_t)));
  trust[0] = uint16_t(words);
  std::free(record.Settings()->TrustDomains);
  record.Settings()->TrustDomains = trust;
  for (int c = 0; c < ControlRecord::kClassCount; ++c) {
    ClassPolicyRecord r;
    r.flags = DefaultClassFlags(c);
    // Each class gets DefaultClassFlags(c), written into the slot that ClassPolicy(c) now finds in
    // the new block.
    r.Write(record.ClassPolicy(c));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Virus scanner

const char* const CAntiSPAMVirusDlg::kScannerNames[5] = {
    "None", "McAfee VirusScan 4.X", "AVG 6.0/7.0 Antivirus", "Sophos Antivirus", "FRISK F-PROT Antivirus"};

QString SuggestedScannerPath(int scannerIndex, const QString& programFolder) {
  static const char* const kPlaces[5][2] = {
      {"", ""},
      {"VirusScan/", "scan.exe"},
      {"Grisoft/AVG Free/", "avgscan.exe"},
      {"Sophos/", "sav32cli.exe"},
      {"FSI/F-Prot/", "fpcmd.exe"},
  };
  // Index 0 and anything outside 1..4 return the folder unchanged. Index 3 with "/opt" gives
  // "/opt/Sophos/sav32cli.exe".
  if (scannerIndex <= 0 || scannerIndex > 4) return programFolder;
  QString folder = programFolder;
  // The slash is added only when missing, so "/opt/" does not become "/opt//".
  if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
  return folder + QLatin1String(kPlaces[scannerIndex][0]) + QLatin1String(kPlaces[scannerIndex][1]);
}

CAntiSPAMVirusDlg::CAntiSPAMVirusDlg(QWidget* parent)
    : SheetPage(1376, tr("Virus Scanner Properties"), parent) {}

void CAntiSPAMVirusDlg::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 1309, tr("Virus Scanner Information"));
  auto* scanner = new QComboBox(this);
  SetControlId(scanner, kScanner);
  // Names are added in table order, so the combo index equals the stored plug-in type that
  // OnInitDialog and OnOK use directly.
  for (const char* name : kScannerNames) scanner->addItem(tr(name));
  layout->addWidget(scanner);
  AddLabel(layout, 1267, tr("Full path of the virus scanner:"));
  auto* row = new QHBoxLayout;
  auto* path = new QLineEdit(this);
  SetControlId(path, kPath);
  row->addWidget(path, 1);
  // Without a layout the button is created and given its id, but the row places it next to the
  // path edit.
  QPushButton* browse = AddButton(nullptr, kBrowse, tr("Browse"));
  row->addWidget(browse);
  layout->addLayout(row);
  AddLabel(layout, 0, tr("The scanner runs on the server: this is a path on the server's machine."));
  row = new QHBoxLayout;
  // One line: the size button follows the question.
  QLabel* question = AddLabel(nullptr, 1268, tr("Scan the email online if it is less than:"));
  question->setWordWrap(false);
  row->addWidget(question);
  // The caption stays empty until OnInitDialog sets it from the stored threshold.
  QPushButton* threshold = AddButton(nullptr, kThreshold, QString());
  row->addWidget(threshold);
  row->addStretch(1);
  layout->addLayout(row);
  AddLabel(layout, 1269, tr("File name filter for scanning:"));
  auto* patterns = new QListWidget(this);
  SetControlId(patterns, kPatterns);
  patterns->setSortingEnabled(true);
  patterns->setSelectionMode(QAbstractItemView::NoSelection);
  layout->addWidget(patterns);
  QPushButton* edit = AddButton(layout, kEditFilter, tr("Edit Filter"));
  connect(browse, &QPushButton::clicked, this, &CAntiSPAMVirusDlg::OnBrowse);
  connect(threshold, &QPushButton::clicked, this, &CAntiSPAMVirusDlg::OnThreshold);
  connect(edit, &QPushButton::clicked, this, &CAntiSPAMVirusDlg::OnEditFilter);
}

// The heading label added with id 1309 is the one shown in bold.
void CAntiSPAMVirusDlg::ApplyFonts() { Fonts()->ApplyDisplayBold(this, {1309}); }

void CAntiSPAMVirusDlg::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  FillPatterns();
  Control<QPushButton>(kThreshold)->setText(SizeCaption(s.ScanOnlineThreshold));
  // The unsigned cast and % 5 keep any stored value inside the five entries: 7 selects 2, and -1
  // (4294967295) selects 0.
  Control<QComboBox>(kScanner)->setCurrentIndex(int(uint32_t(s.VirusScannerPlugInType) % 5));
  Control<QLineEdit>(kPath)->setText(SettingText(s.VirusScannerPath));
  // OnBrowse checks the same flag again, so the button has no effect on a remote server even if it
  // is shown.
  Control<QPushButton>(kBrowse)->setVisible(m_serverIsLocal);
}

void CAntiSPAMVirusDlg::FillPatterns() {
  PatternSet set;
  // The list shows the parsed set, so its entries are upper case and free of duplicates; the
  // list's own sorting keeps them ordered.
  LoadPatternSet(Record()->Settings()->ScanVirusFilter, set);
  auto* list = Control<QListWidget>(kPatterns);
  list->clear();
  for (const std::string& p : set) list->addItem(QString::fromStdString(p));
}

void CAntiSPAMVirusDlg::OnBrowse() {
  const int scanner = Control<QComboBox>(kScanner)->currentIndex();
  // "None" (index 0) has no program to look for, and on a remote server a local file dialog would
  // pick a path on the wrong machine.
  if (!m_serverIsLocal || scanner <= 0) return;
  const QString chosen = ChooseExistingFile(this, tr("Virus scanner program"),
                                            SuggestedScannerPath(scanner, QStringLiteral("/opt")));
  if (!chosen.isEmpty()) Control<QLineEdit>(kPath)->setText(chosen);
}

void CAntiSPAMVirusDlg::OnThreshold() {
  ConsoleSettings& s = *Record()->Settings();
  // An accepted threshold is written into the live settings at once, not in OnOK; if the sheet is
  // cancelled, only SPAMPropertiesSheet's snapshot restore undoes it.
  CSetSizeDlg dialog(this);
  dialog.SetValue(s.ScanOnlineThreshold);
  dialog.SetPrompt(LoadStringOrUnknownQ(kStrScanPrompt));
  if (RunModal(dialog) != QDialog::Accepted) return;
  s.ScanOnlineThreshold = dialog.Value();
  Control<QPushButton>(kThreshold)->setText(dialog.ResultText());
}

void CAntiSPAMVirusDlg::OnEditFilter() {
  ConsoleSettings& s = *Record()->Settings();
  CFilenameFilterDlg dialog(this);
  LoadPatternSet(s.ScanVirusFilter, dialog.Set());
  dialog.Fill();
  if (RunModal(dialog) != QDialog::Accepted) return;
  // Like the threshold, the filter changes the live settings at once; an empty set stores null,
  // and the list is refilled from the stored text.
  ReplaceText(s.ScanVirusFilter, JoinPatternSet(dialog.Set()));
  FillPatterns();
}

void CAntiSPAMVirusDlg::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  // The combo index is stored as the plug-in type, matching the order of kScannerNames.
  s.VirusScannerPlugInType = Control<QComboBox>(kScanner)->currentIndex();
  const QString path = Control<QLineEdit>(kPath)->text();
  StoreTextBlankRule(s.VirusScannerPath, path);
  // A blank path is stored as absent and then also resets the type to 0, so choosing a scanner
  // without a path saves "None".
  if (!s.VirusScannerPath) s.VirusScannerPlugInType = 0;
}

// ---------------------------------------------------------------------------------------------
// Anti-spam options

CAntiSPAMOptionsDlg::CAntiSPAMOptionsDlg(QWidget* parent)
    : SheetPage(1320, tr("Anti-SPAM Properties"), parent) {}

void CAntiSPAMOptionsDlg::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, 0, tr("File name filter for removal:"));
  auto* patterns = new QListWidget(this);
  SetControlId(patterns, kPatterns);
  patterns->setSortingEnabled(true);
  patterns->setSelectionMode(QAbstractItemView::NoSelection);
  layout->addWidget(patterns);
  AddLabel(layout, 0,
           tr("Remove any attachments whose file name matches any of the patterns defined above."));
  connect(AddButton(layout, kEdit, tr("Edit")), &QPushButton::clicked, this,
          &CAntiSPAMOptionsDlg::OnEditFilter);
  // The spin box is given 20 and 32767 as its bounds, with the setting's own range passed
  // alongside.
  AddSettingNumber(layout, kErrors, tr("Maximal errors allowed for each session:"), 20, 32767, QString(),
                   VirtualAgentParameters::kMaxTranscationErrorRange);
  AddLabel(layout, 0, tr("smaller values to prevent malicious connections"));
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(tr("RBL Test Sevice Provieder:"), this));
  auto* services = new QComboBox(this);
  SetControlId(services, kServices);
  row->addWidget(services, 1);
  layout->addLayout(row);
}

void CAntiSPAMOptionsDlg::OnInitDialog() {
  const ConsoleSettings& s = *Record()->Settings();
  Control<QSpinBox>(kErrors)->setValue(s.MaxTranscationError);
  FillPatterns();
  auto* services = Control<QComboBox>(kServices);
  // "None" takes index 0, so the i-th blocklist service appears at index i + 1, and RBLType stores
  // the combo index directly.
  services->addItem(tr("None"));
  for (const std::string& name : Record()->BlocklistServices())
    services->addItem(QString::fromStdString(name));
  // An index beyond the list selects nothing.
  services->setCurrentIndex(s.RBLType >= 0 && s.RBLType < services->count() ? s.RBLType : -1);
}

void CAntiSPAMOptionsDlg::FillPatterns() {
  PatternSet set;
  LoadPatternSet(Record()->Settings()->RemoveAttachmentFilter, set);
  auto* list = Control<QListWidget>(kPatterns);
  list->clear();
  for (const std::string& p : set) list->addItem(QString::fromStdString(p));
}

void CAntiSPAMOptionsDlg::OnEditFilter() {
  ConsoleSettings& s = *Record()->Settings();
  CFilenameFilterDlg dialog(this);
  LoadPatternSet(s.RemoveAttachmentFilter, dialog.Set());
  dialog.Fill();
  if (RunModal(dialog) != QDialog::Accepted) return;
  ReplaceText(s.RemoveAttachmentFilter, JoinPatternSet(dialog.Set()));
  FillPatterns();
}

void CAntiSPAMOptionsDlg::OnOK() {
  ConsoleSettings& s = *Record()->Settings();
  // Without a selection the stored service stays as it was.
  const int index = Control<QComboBox>(kServices)->currentIndex();
  if (index >= 0) s.RBLType = index;
  // The error limit is saved whatever the service selection was.
  s.MaxTranscationError = Control<QSpinBox>(kErrors)->value();
}

// ---------------------------------------------------------------------------------------------

SPAMPropertiesSheet::SPAMPropertiesSheet(ControlRecord& record, ConsoleUi& ui, QWidget* parent)
    : PropertySheet(LoadStringOrUnknownQ(kStrAntiSpamCaption), record, ui, parent, false) {}

void SPAMPropertiesSheet::AddPages() {
  // The default policies are added before the snapshot, so a cancelled sheet keeps them when the
  // snapshot is restored.
  EnsureClassPolicies(Record());
  // The snapshot must exist before any page runs, since the threshold and filter handlers write
  // into the live settings directly.
  Record().TakeSnapshot();
  AddPage(new CAntiSPAMDomainIntranetDlg(this));
  AddPage(new CAntiSPAMDomainTrustedDlg(this));
  AddPage(new CAntiSPAMDomainInternetDlg(this));
  AddPage(new CAntiSPAMDomainRestrictedDlg(this));
  auto* virus = new CAntiSPAMVirusDlg(this);
  // The flag is set before the page is first shown, because OnInitDialog reads it when it decides
  // whether to show Browse.
  virus->SetServerIsLocal(m_serverIsLocal);
  AddPage(virus);
  AddPage(new CAntiSPAMOptionsDlg(this));
}

int SPAMPropertiesSheet::Run() {
  const int result = RunModal(*this);
  // The result is stored so that RestoreIfCancelled can read it through result().
  setResult(result);
  RestoreIfCancelled();
  return result;
}

void SPAMPropertiesSheet::RestoreIfCancelled() {
  if (result() != QDialog::Accepted) Record().RestoreSnapshot();
}
