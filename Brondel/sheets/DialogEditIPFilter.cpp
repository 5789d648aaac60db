// DialogEditIPFilter: the IP filter list editor (see the header).
#include "Brondel/sheets/DialogEditIPFilter.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/IPNumEditCtrl.h"
#include "Brondel/controls/SetupFontClass.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/IPRangeText.h"

namespace {
// These are the control ids of the four octet edits of From and To, in address order.
// ReadOctetEdits reads each set together.
constexpr int kFromIds[4] = {1154, 1155, 1156, 1157};
constexpr int kToIds[4] = {1158, 1159, 1160, 1161};
// This is the string id of the message shown when an octet edit holds invalid input.
constexpr int kStrInvalidIp = 1477;

// Packs four octets, most significant first: {1, 2, 3, 4} gives 0x01020304.
uint32_t AddressOf(const uint8_t b[4]) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
}  // namespace

DialogEditIPFilter::DialogEditIPFilter(ConsoleUi& ui, QWidget* parent)
    : QDialog(parent), m_ui(ui), m_default(new QButtonGroup(this)), m_ranges(new QListWidget(this)) {
  setWindowTitle(tr("IP Address Access Restrictions"));
  auto* layout = new QHBoxLayout(this);
  auto* left = new QVBoxLayout;
  layout->addLayout(left);

  auto* restrictions = new QGroupBox(tr("Restrictions"), this);
  SetControlId(restrictions, 1289);
  auto* r = new QVBoxLayout(restrictions);
  r->addWidget(new QLabel(tr("By default, all computers are: "), this));
  auto* granted = new QRadioButton(tr("Granted access"), this);
  auto* denied = new QRadioButton(tr("Denied access"), this);
  SetControlId(granted, kGranted);
  SetControlId(denied, kDenied);
  m_default->addButton(granted, 0);
  m_default->addButton(denied, 1);
  r->addWidget(granted);
  r->addWidget(denied);
  r->addWidget(new QLabel(tr("Except those listed right."), this));
  left->addWidget(restrictions);

  auto* edit = new QGroupBox(tr("Edit"), this);
  SetControlId(edit, 1286);
  auto* grid = new QGridLayout(edit);
  const struct {
    const char* label;
    const int* ids;
  } rows[] = {{"From", kFromIds}, {"To", kToIds}};
  for (int row = 0; row < 2; ++row) {
    grid->addWidget(new QLabel(tr(rows[row].label), this), row, 0);
    for (int i = 0; i < 4; ++i) {
      auto* octet = new IPNumEditCtrl(this);
      SetControlId(octet, rows[row].ids[i]);
      octet->setMaximumWidth(48);
      grid->addWidget(octet, row, 1 + i);
    }
  }
  auto* add = new QPushButton(tr("Add >>"), this);
  SetControlId(add, kAdd);
  grid->addWidget(add, 2, 1, 1, 4);
  left->addWidget(edit);
  left->addStretch(1);

  auto* list = new QGroupBox(tr("IP Ranges"), this);
  SetControlId(list, 1288);
  auto* l = new QVBoxLayout(list);
  auto* captions = new QHBoxLayout;
  auto* from = new QLabel(tr("From"), this);
  auto* to = new QLabel(tr("To"), this);
  SetControlId(from, 1287);
  SetControlId(to, 1293);
  captions->addWidget(from);
  captions->addWidget(to);
  l->addLayout(captions);
  SetControlId(m_ranges, kRanges);
  // Sorting orders the rows by their text.
  m_ranges->setSortingEnabled(true);
  l->addWidget(m_ranges, 1);
  auto* buttons = new QHBoxLayout;
  auto* remove = new QPushButton(tr("Delete"), this);
  auto* privates = new QPushButton(tr("Add All Private IP Addresses"), this);
  SetControlId(remove, kDelete);
  SetControlId(privates, kAddPrivate);
  buttons->addWidget(remove);
  buttons->addWidget(privates);
  l->addLayout(buttons);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  l->addWidget(box);
  layout->addWidget(list, 1);

  // With auto-default off, these buttons do not take Enter when focused, which leaves Enter to OK.
  for (QPushButton* b : {add, remove, privates}) b->setAutoDefault(false);
  connect(add, &QPushButton::clicked, this, &DialogEditIPFilter::OnAdd);
  connect(remove, &QPushButton::clicked, this, &DialogEditIPFilter::OnDelete);
  connect(privates, &QPushButton::clicked, this, &DialogEditIPFilter::OnAddPrivate);
  connect(box, &QDialogButtonBox::accepted, this, &DialogEditIPFilter::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // Fonts are applied by control id, which is why every control here gets an id. The range list
  // and the eight octet edits get a fixed-pitch font, the three group boxes bold italic, and the
  // two column captions italic.
  SetupFontClass fonts;
  fonts.Setup(this);
  QWidget* self = this;
  fonts.ApplyFixed(self, {kRanges, 1154, 1155, 1156, 1157, 1158, 1159, 1160, 1161});
  fonts.ApplyBoldItalic(self, {1288, 1289, 1286});
  fonts.ApplyItalic(self, {1287, 1293});
}

void DialogEditIPFilter::showEvent(QShowEvent* event) {
  // The first show fills the controls from the list the caller copied in. Later shows change
  // nothing, because Initialise runs only once.
  Initialise();
  QDialog::showEvent(event);
}

void DialogEditIPFilter::Initialise() {
  // Every handler and accept also call this, so the rows show m_list before anything reads them
  // back. Otherwise ReadIPFilterList on a dialog never shown would rebuild the list from no rows
  // and empty it.
  if (m_initialised) return;
  m_initialised = true;
  ShowIPFilterList();
  if (m_classMode) {
    // Only the listed ranges belong to the class.
    m_list.SetExclude(true);
    m_default->button(1)->setChecked(true);
    // Both radios are disabled so the class default cannot change.
    m_default->button(0)->setEnabled(false);
    m_default->button(1)->setEnabled(false);
  }
}

void DialogEditIPFilter::ShowIPFilterList() {
  m_ranges->clear();
  // Each row holds the formatted text of one range. ReadIPFilterList parses these texts back, so
  // the rows are the working copy between edits.
  for (const IPRange& range : m_list.Ranges()) m_ranges->addItem(FormatIPRange(range));
  // In class mode the default stays "Denied access": only the listed ranges belong to the class.
  m_default->button(m_classMode || !m_list.Exclude() ? 1 : 0)->setChecked(true);
}

void DialogEditIPFilter::ReadIPFilterList() {
  // The list is rebuilt from the rows; a row that fails ParseIPRange is left out.
  m_list.Reset();
  for (int i = 0; i < m_ranges->count(); ++i) {
    IPRange range;
    if (ParseIPRange(m_ranges->item(i)->text(), range)) m_list.Add(range);
  }
  // "Granted access" (id 0) stores exclude as true, matching how ShowIPFilterList picks the radio,
  // so showing and then reading keeps the flag. Class mode stores true whatever is checked.
  m_list.SetExclude(m_classMode || m_default->checkedId() == 0);
}

void DialogEditIPFilter::OnAdd() {
  Initialise();
  uint8_t from[4], to[4];
  bool fromEmpty = false, toEmpty = false;
  // Each side reports invalid input through its return value and all-blank edits through its empty
  // flag.
  const bool fromOk = ReadOctetEdits(this, kFromIds, from, fromEmpty);
  const bool toOk = ReadOctetEdits(this, kToIds, to, toEmpty);
  if (!fromOk || !toOk) {
    MessageBoxById(m_ui, kStrInvalidIp, this, 0, QMessageBox::Critical);
    return;
  }
  // With both sides blank, nothing is added and no message is shown.
  if (fromEmpty && toEmpty) return;
  const uint32_t a = AddressOf(fromEmpty ? to : from);
  const uint32_t b = AddressOf(toEmpty ? from : to);
  IPRange range;
  range.Set(a, b);
  // The rows are read first so the new range merges into what is shown; ShowIPFilterList then
  // redraws the rows from the merged list.
  ReadIPFilterList();
  MergeIPRange(m_list, range);
  ShowIPFilterList();
}

void DialogEditIPFilter::OnDelete() {
  Initialise();
  QListWidgetItem* item = m_ranges->currentItem();
  if (!item || !item->isSelected()) return;
  delete item;
  // Only m_list is rebuilt. The rows already lack the deleted one, so no redraw is needed.
  ReadIPFilterList();
}

void DialogEditIPFilter::OnAddPrivate() {
  Initialise();
  // The rows are read first so that ranges and the default choice already made stay in. The four
  // fixed ranges are then merged one by one, and the rows are redrawn.
  ReadIPFilterList();
  const IPRange privates[] = {
      {0x0A000000, 0x00FFFFFF}, {0x7F000000, 0x00FFFFFF}, {0xAC100000, 0x000FFFFF}, {0xC0A80000, 0x0000FFFF}};
  for (const IPRange& range : privates) MergeIPRange(m_list, range);
  ShowIPFilterList();
}

void DialogEditIPFilter::accept() {
  Initialise();
  // Reading here makes List() match the rows and the radio for the caller after OK.
  ReadIPFilterList();
  QDialog::accept();
}
