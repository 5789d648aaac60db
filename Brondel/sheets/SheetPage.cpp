// SheetPage: one page of a settings sheet or wizard (see the header).
#include "Brondel/sheets/SheetPage.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <climits>

#include "Brondel/controls/BoundedSpinBox.h"
#include "Brondel/controls/SetupFontClass.h"
#include "Brondel/controls/UiHelpers.h"

SheetPage::SheetPage(int dialogId, const QString& title, QWidget* parent)
    : QWidget(parent), m_dialogId(dialogId), m_title(title) {}

void SheetPage::SetContext(ControlRecord* record, ConsoleUi* ui, SetupFontClass* fonts) {
  m_record = record;
  m_ui = ui;
  m_fonts = fonts;
}

void SheetPage::EnsureBuilt() {
  // m_built is set before BuildControls runs, so a second call, even one made from inside it,
  // builds nothing.
  if (m_built) return;
  m_built = true;
  auto* layout = new QVBoxLayout(this);
  BuildControls(layout);
  // The stretch after the controls keeps them at the top of the page.
  layout->addStretch(1);
  // Fonts apply only once SetContext has supplied them: the display font goes to every child
  // first, then the page's own ApplyFonts adjusts particular controls.
  if (m_fonts) {
    SetupFontClass::ApplyToChildren(this, m_fonts->DisplayFont(0));
    ApplyFonts();
  }
}

void SheetPage::EnsureCreated() {
  if (m_created) return;
  // The controls must exist before OnInitDialog, which finds them through Control<>.
  EnsureBuilt();
  // m_created is set before OnInitDialog, so the page counts as created, and gets OnOK from
  // PressOK, even while it is loading.
  m_created = true;
  OnInitDialog();
}

QCheckBox* SheetPage::AddCheck(QBoxLayout* layout, int id, const QString& text) {
  auto* box = new QCheckBox(text, this);
  SetControlId(box, id);
  // A null layout leaves placing the widget to the caller, as the virus page does for its rows.
  if (layout) layout->addWidget(box);
  return box;
}

QRadioButton* SheetPage::AddRadio(QBoxLayout* layout, QButtonGroup* group, int index, int id,
                                  const QString& text) {
  auto* button = new QRadioButton(text, this);
  SetControlId(button, id);
  // The index is the button's id in the group, which CheckedIndex and CheckIndex use.
  group->addButton(button, index);
  if (layout) layout->addWidget(button);
  return button;
}

QLineEdit* SheetPage::AddEdit(QBoxLayout* layout, int id, const QString& label, int maxLength) {
  auto* edit = new QLineEdit(this);
  SetControlId(edit, id);
  // A maxLength of 0 or less keeps the QLineEdit default.
  if (maxLength > 0) edit->setMaxLength(maxLength);
  if (layout) {
    auto* row = new QHBoxLayout;
    if (!label.isEmpty()) row->addWidget(new QLabel(label, this));
    row->addWidget(edit, 1);
    layout->addLayout(row);
  }
  return edit;
}

QSpinBox* SheetPage::AddNumber(QBoxLayout* layout, int id, const QString& label, int low, int high,
                               const QString& unit) {
  return AddNumberIn(layout, id, label, unit, new BoundedSpinBox(low, high, this));
}

QSpinBox* SheetPage::AddSettingNumber(QBoxLayout* layout, int id, const QString& label, int low, int high,
                                      const QString& unit, VirtualAgentParameters::Range range, int scale) {
  // The shown range: whole units inside the setting's range.
  const int valueLow = (range.low + scale - 1) / scale, valueHigh = range.high / scale;
  // The second bounds are the whole units inside the setting's range: range 1500..65535 with scale
  // 1000 gives (1500 + 999) / 1000 = 2 and 65535 / 1000 = 65.
  return AddNumberIn(layout, id, label, unit, new BoundedSpinBox(low, high, valueLow, valueHigh, this));
}

QSpinBox* SheetPage::AddUnboundedNumber(QBoxLayout* layout, int id, const QString& label, int low, int high,
                                        const QString& unit) {
  // The second pair of bounds is the whole int range, where AddNumber passes none.
  return AddNumberIn(layout, id, label, unit, new BoundedSpinBox(low, high, INT_MIN, INT_MAX, this));
}

QSpinBox* SheetPage::AddNumberIn(QBoxLayout* layout, int id, const QString& label, const QString& unit,
                                 QSpinBox* spin) {
  SetControlId(spin, id);
  if (layout) {
    auto* row = new QHBoxLayout;
    if (!label.isEmpty()) row->addWidget(new QLabel(label, this));
    row->addWidget(spin);
    if (!unit.isEmpty()) row->addWidget(new QLabel(unit, this));
    row->addStretch(1);
    layout->addLayout(row);
  }
  return spin;
}

QPushButton* SheetPage::AddButton(QBoxLayout* layout, int id, const QString& text) {
  auto* button = new QPushButton(text, this);
  SetControlId(button, id);
  if (layout) layout->addWidget(button);
  return button;
}

QLabel* SheetPage::AddLabel(QBoxLayout* layout, int id, const QString& text) {
  auto* label = new QLabel(text, this);
  label->setWordWrap(true);
  // An id of 0 leaves the label without a control id, as the plain text labels use.
  if (id) SetControlId(label, id);
  if (layout) layout->addWidget(label);
  return label;
}

QGroupBox* SheetPage::AddGroup(QBoxLayout* layout, int id, const QString& title, QBoxLayout*& inner) {
  auto* group = new QGroupBox(title, this);
  if (id) SetControlId(group, id);
  // The group's inner layout is returned through inner, so the caller adds the group's controls
  // there.
  inner = new QVBoxLayout(group);
  if (layout) layout->addWidget(group);
  return group;
}

// QButtonGroup::checkedId gives -1 when no button is checked.
int CheckedIndex(const QButtonGroup* group) { return group->checkedId(); }

void CheckIndex(QButtonGroup* group, int index) {
  // An index with no button in the group changes nothing.
  if (QAbstractButton* b = group->button(index)) b->setChecked(true);
}
