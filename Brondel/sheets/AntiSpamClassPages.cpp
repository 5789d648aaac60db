// The connection-class pages of the anti-spam sheet (see the header).
#include "Brondel/sheets/AntiSpamClassPages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <cstring>

#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/SetupFontClass.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/CFilenameFilterDlg.h"
#include "Brondel/sheets/CSetSizeDlg.h"
#include "Brondel/sheets/DialogEditIPFilter.h"
#include "Brondel/sheets/SheetRunner.h"

namespace {

// kActionStrings gives the string id for each row of the action list, so row i is labelled from
// kActionStrings[i] and stands for flag bit i.
constexpr int kActionStrings[10] = {1430, 1425, 1428, 1427, 1434, 1426, 1432, 1429, 1433, 1431};
// One default flag word for each class index from 0 to 3.
constexpr uint32_t kDefaultFlags[4] = {0x80000102u, 0x00000103u, 0x4000019Bu, 0x20000200u};
constexpr uint32_t kBit29 = 1u << 29, kBit30 = 1u << 30;

// Reads word i of a policy record as two 16-bit halves at byte offset i*4, the low half first; for
// example, word 2 is taken from bytes 8 to 11.
uint32_t Word(const uint8_t* at, int i) {
  uint16_t low, high;
  std::memcpy(&low, at + i * 4, 2);
  std::memcpy(&high, at + i * 4 + 2, 2);
  return uint32_t(low) | uint32_t(high) << 16;
}

// The inverse of Word: it writes the value back as a low 16-bit half followed by a high 16-bit
// half at byte offset i*4.
void PutWord(uint8_t* at, int i, uint32_t value) {
  const uint16_t low = uint16_t(value), high = uint16_t(value >> 16);
  std::memcpy(at + i * 4, &low, 2);
  std::memcpy(at + i * 4 + 2, &high, 2);
}

struct DomainsOfClass {
  uint32_t value;
  std::set<std::string>* names;
};

// The ForEach visitor. It adds a name only when its value equals the class value in the context,
// and it returns 1 for every entry.
int CollectClass(const char* name, uint32_t value, void* context) {
  auto* c = static_cast<DomainsOfClass*>(context);
  if (value == c->value) c->names->insert(name);
  return 1;
}

// The action check list: it asks for room to show every action whole, so it never scrolls, and its
// rows keep a little space around their check boxes.
class ActionList : public QListWidget {
 public:
  explicit ActionList(QWidget* parent) : QListWidget(parent) {
    setSpacing(2);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // sizeHint returns the minimum, so the list asks for exactly enough room to show every row.
  QSize sizeHint() const override { return minimumSizeHint(); }
  QSize minimumSizeHint() const override {
    int height = 0;
    // Each row contributes its own height plus spacing above and below; the frame is added once on
    // each side.
    for (int row = 0; row < count(); ++row) height += sizeHintForRow(row) + 2 * spacing();
    const int frame = 2 * frameWidth();
    return QSize(sizeHintForColumn(0) + 2 * spacing() + frame, height + frame);
  }
};

}  // namespace

// A record is four words: flags at byte 0, maxReceivers at 4, maxBytes at 8 and maxMessageSize at
// 12, so it spans 16 bytes.
ClassPolicyRecord ClassPolicyRecord::Read(const uint8_t* at) {
  ClassPolicyRecord r;
  r.flags = Word(at, 0);
  r.maxReceivers = int32_t(Word(at, 1));
  r.maxBytes = int32_t(Word(at, 2));
  r.maxMessageSize = int32_t(Word(at, 3));
  return r;
}

// Writes the four words back in the same order that Read uses, so a Read followed by a Write
// leaves the bytes unchanged.
void ClassPolicyRecord::Write(uint8_t* at) const {
  PutWord(at, 0, flags);
  PutWord(at, 1, uint32_t(maxReceivers));
  PutWord(at, 2, uint32_t(maxBytes));
  PutWord(at, 3, uint32_t(maxMessageSize));
}

// One checkable row is made for each entry of kActionStrings, every row starting unchecked.
void FillPolicyCheckList(QListWidget* list) {
  for (int id : kActionStrings) {
    auto* item = new QListWidgetItem(LoadStringOrUnknownQ(id), list);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
  }
}

// Row i is checked when bit i of flags is set; for example, 0x103 checks rows 0, 1 and 8. The loop
// stops at 10 rows or at the list's count, whichever is smaller.
void ShowPolicyChecks(QListWidget* list, uint32_t flags) {
  for (int i = 0; i < 10 && i < list->count(); ++i) {
    list->item(i)->setCheckState((flags >> i) & 1u ? Qt::Checked : Qt::Unchecked);
  }
}

// Only bits 0 to 9 are changed, each one set or cleared to match its row, so the rule bits at 29
// and above are kept.
void ReadPolicyChecks(const QListWidget* list, uint32_t& flags) {
  for (int i = 0; i < 10 && i < list->count(); ++i) {
    if (list->item(i)->checkState() == Qt::Checked) {
      flags |= 1u << i;
    } else {
      flags &= ~(1u << i);
    }
  }
}

// A class index outside 0 to 3 gives 0.
uint32_t DefaultClassFlags(int classIndex) {
  return classIndex >= 0 && classIndex < 4 ? kDefaultFlags[classIndex] : 0;
}

CAntiSPAMDomainPage::CAntiSPAMDomainPage(const Layout& layout, QWidget* parent)
    : SheetPage(layout.dialogId, tr(layout.tabText), parent), m_layout(layout) {}

// The raw policy bytes for this page's class, taken from the record. Every caller handles a null
// result.
uint8_t* CAntiSPAMDomainPage::PolicyData() const { return Record()->ClassPolicy(m_layout.classIndex); }

void CAntiSPAMDomainPage::BuildControls(QBoxLayout* layout) {
  AddLabel(layout, kTitle, tr(m_layout.title));
  QBoxLayout* rules = nullptr;
  AddGroup(layout, 0, tr("Identitfying Rules"), rules);
  // A page with a rule id gets one check box; a page without one gets the three RBL radios, which
  // are indexed 0 to 2.
  if (m_layout.ruleId) {
    AddCheck(rules, m_layout.ruleId, tr(m_layout.ruleText));
  } else {
    m_radios = new QButtonGroup(this);
    AddRadio(rules, m_radios, 0, 1231, tr("Don't Care RBL-Test"));
    AddRadio(rules, m_radios, 1, 1230, tr("RBL-Test Failed"));
    AddRadio(rules, m_radios, 2, 1232, tr("RBL-Test Passed."));
  }
  auto* filters = new QHBoxLayout;
  QPushButton* host = AddButton(nullptr, kHostFilter, tr("Host Name Filter"));
  filters->addWidget(host);
  connect(host, &QPushButton::clicked, this, &CAntiSPAMDomainPage::OnHostNameFilter);
  // The IP Filter button exists only on pages whose layout names a list; the Internet page has
  // none.
  if (m_layout.list) {
    QPushButton* ip = AddButton(nullptr, kIpFilter, tr("IP Filter"));
    filters->addWidget(ip);
    connect(ip, &QPushButton::clicked, this, &CAntiSPAMDomainPage::OnIpFilter);
  }
  filters->addStretch(1);
  rules->addLayout(filters);

  QBoxLayout* actions = nullptr;
  AddGroup(layout, 0, tr("Actions"), actions);
  auto* checks = new ActionList(this);
  SetControlId(checks, kChecks);
  FillPolicyCheckList(checks);
  actions->addWidget(checks);
  const struct {
    int id;
    const char* label;
  } limits[] = {{kMaxBytes, "Maximal transmitted bytes:"},
                {kMaxReceivers, "Maximal receivers:"},
                {kMaxMessageSize, "Maximal email size:"}};
  for (const auto& limit : limits) {
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(tr(limit.label), this));
    QPushButton* button = AddButton(nullptr, limit.id, LoadStringOrUnknownQ(1518));
    row->addWidget(button);
    row->addStretch(1);
    actions->addLayout(row);
    const int id = limit.id;
    // The id is copied into the lambda so that each button opens the limit it belongs to.
    connect(button, &QPushButton::clicked, this, [this, id] { OnLimit(id); });
  }
  connect(AddButton(layout, kUseDefault, tr("Use Default")), &QPushButton::clicked, this,
          &CAntiSPAMDomainPage::OnUseDefault);
}

void CAntiSPAMDomainPage::ApplyFonts() { Fonts()->ApplyDisplayBold(this, {kTitle}); }

void CAntiSPAMDomainPage::OnInitDialog() {
  // The record's list is copied into m_list through the member pointer, and OnIpFilter edits only
  // this copy until OnOK stores it back.
  if (m_layout.list) m_list = (Record()->*m_layout.list)();
  ShowClassPolicy();
}

void CAntiSPAMDomainPage::ShowClassPolicy() {
  const uint8_t* data = PolicyData();
  // With no policy data, a default-constructed record is shown instead.
  const ClassPolicyRecord r = data ? ClassPolicyRecord::Read(data) : ClassPolicyRecord();
  ShowPolicyChecks(Control<QListWidget>(kChecks), r.flags);
  Control<QPushButton>(kMaxReceivers)->setText(SizeCaption(r.maxReceivers));
  Control<QPushButton>(kMaxBytes)->setText(SizeCaption(r.maxBytes));
  Control<QPushButton>(kMaxMessageSize)->setText(SizeCaption(r.maxMessageSize));
  if (m_layout.ruleId) {
    Control<QCheckBox>(m_layout.ruleId)->setChecked((r.flags >> m_layout.ruleBit) & 1u);
  } else {
    // Bit 29 selects radio 1 (failed) and bit 30 selects radio 2 (passed). When both bits are set,
    // bit 29 wins; when neither is set, radio 0 is chosen.
    CheckIndex(m_radios, (r.flags & kBit29) ? 1 : (r.flags & kBit30) ? 2 : 0);
  }
}

void CAntiSPAMDomainPage::OnUseDefault() {
  uint8_t* data = PolicyData();
  if (!data) return;
  ClassPolicyRecord r;
  // Only the flags are set from the defaults; the limits keep the values a default-constructed
  // record has.
  r.flags = DefaultClassFlags(m_layout.classIndex);
  // The defaults are written at once, before OnOK, and the controls are then refreshed from the
  // bytes.
  r.Write(data);
  ShowClassPolicy();
}

void CAntiSPAMDomainPage::OnLimit(int buttonId) {
  uint8_t* data = PolicyData();
  if (!data) return;
  ClassPolicyRecord r = ClassPolicyRecord::Read(data);
  // Any button id other than receivers or bytes falls through to maxMessageSize.
  int32_t* field = buttonId == kMaxReceivers ? &r.maxReceivers
                   : buttonId == kMaxBytes   ? &r.maxBytes
                                             : &r.maxMessageSize;
  CSetSizeDlg dialog(this);
  dialog.SetValue(*field);
  dialog.SetUnit(buttonId == kMaxReceivers ? tr("receivers") : tr("bytes"));
  // On cancel, neither the record nor the button text changes.
  if (RunModal(dialog) != QDialog::Accepted) return;
  *field = dialog.Value();
  // The new limit goes into the policy bytes at once rather than waiting for OnOK, and OnOK later
  // reads it back unchanged.
  r.Write(data);
  Control<QPushButton>(buttonId)->setText(dialog.ResultText());
}

void CAntiSPAMDomainPage::OnIpFilter() {
  if (!m_layout.list) return;
  DialogEditIPFilter dialog(*Ui(), this);
  dialog.SetClassMode(true);
  dialog.List() = m_list;
  // The copy changes only when the dialog is accepted; the record itself is updated in OnOK.
  if (RunModal(dialog) == QDialog::Accepted) m_list = dialog.List();
}

void CAntiSPAMDomainPage::OnHostNameFilter() {
  DomainNameArchive& archive = Record()->ClassifiedDomains();
  const uint32_t value = uint32_t(m_layout.classIndex);
  CFilenameFilterDlg dialog(this);
  dialog.SetCaption(tr("Domain Filter"));
  // The dialog's set is filled with the names whose value equals this page's class index.
  DomainsOfClass collect{value, &dialog.Set()};
  archive.ForEach(CollectClass, &collect);
  dialog.Fill();
  // On cancel, the archive is left untouched.
  if (RunModal(dialog) != QDialog::Accepted) return;
  // A name belongs to one class only: it leaves any other class and the domain aliases.
  archive.RemoveByValue(value);
  for (const std::string& name : dialog.Set()) {
    archive.Remove(name.c_str());
    archive.Add(name.c_str(), value);
  }
}

void CAntiSPAMDomainPage::OnOK() {
  uint8_t* data = PolicyData();
  // The list is stored back before the null check, so IP filter edits are kept even when the class
  // has no policy bytes.
  if (m_layout.list) (Record()->*m_layout.list)() = m_list;
  if (!data) return;
  ClassPolicyRecord r = ClassPolicyRecord::Read(data);
  // The policy bytes are read again here, so a limit written by OnLimit is kept and only the flag
  // bits change.
  ReadPolicyChecks(Control<QListWidget>(kChecks), r.flags);
  if (m_layout.ruleId) {
    const uint32_t bit = 1u << m_layout.ruleBit;
    // The check box sets or clears the layout's rule bit; for example, on the Intranet page bit 31
    // gives 0x80000000.
    r.flags = Control<QCheckBox>(m_layout.ruleId)->isChecked() ? r.flags | bit : r.flags & ~bit;
  } else {
    // Both RBL bits are cleared first, so radio 0, or no checked radio, leaves neither bit set.
    r.flags &= ~(kBit29 | kBit30);
    const int radio = CheckedIndex(m_radios);
    if (radio == 1) r.flags |= kBit29;
    if (radio == 2) r.flags |= kBit30;
  }
  r.Write(data);
}

CAntiSPAMDomainIntranetDlg::CAntiSPAMDomainIntranetDlg(QWidget* parent)
    : CAntiSPAMDomainPage({0, 1330, "Intranet", "Intranet Domain", 1057, "Authenticated users (AUTH).", 31,
                           &ControlRecord::ClassAList},
                          parent) {}

CAntiSPAMDomainTrustedDlg::CAntiSPAMDomainTrustedDlg(QWidget* parent)
    : CAntiSPAMDomainPage({1, 1332, "Trusted Domain", "Trusted Domain", 1056, "RBL-Test Passed.", 30,
                           &ControlRecord::ClassBList},
                          parent) {}

// The Internet layout has no rule id and no list, so this page shows the three radios and no IP
// Filter button.
CAntiSPAMDomainInternetDlg::CAntiSPAMDomainInternetDlg(QWidget* parent)
    : CAntiSPAMDomainPage({2, 1329, "Internet", "Internet Domain", 0, nullptr, 0, nullptr}, parent) {}

CAntiSPAMDomainRestrictedDlg::CAntiSPAMDomainRestrictedDlg(QWidget* parent)
    : CAntiSPAMDomainPage({3, 1331, "Restricted Domain", "Restricted Domain", 1056, "RBL-Test Failed", 29,
                           &ControlRecord::ClassDList},
                          parent) {}
