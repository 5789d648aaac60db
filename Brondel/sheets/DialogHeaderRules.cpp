// DialogHeaderRules and DlgEditRegularExpRule: the header rules editor (see the header).
#include "Brondel/sheets/DialogHeaderRules.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/sheets/HeaderRuleTest.h"
#include "Brondel/sheets/SheetRunner.h"

// ---------------------------------------------------------------------------------------------
// One rule

DlgEditRegularExpRule::DlgEditRegularExpRule(QWidget* parent)
    : QDialog(parent), m_field(new QComboBox(this)), m_pattern(new QLineEdit(this)) {
  setWindowTitle(tr("Properties: Regular Expression Rule"));
  SetControlId(m_field, kField);
  SetControlId(m_pattern, kPattern);
  // The five field names go in in index order, so a combo index equals a rule's field value.
  for (int i = 0; i < 5; ++i) m_field->addItem(HeaderRuleFieldName(i));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(tr("Field"), this));
  layout->addWidget(m_field);
  layout->addWidget(new QLabel(tr("Regular Expression Rule"), this));
  layout->addWidget(m_pattern);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(box, &QDialogButtonBox::accepted, this, &DlgEditRegularExpRule::accept);
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(box);
  setMinimumWidth(420);
}

void DlgEditRegularExpRule::SetRule(const AdminHeaderRule& rule) {
  m_rule = rule;
  // A field outside 0..4 leaves the combo with no choice. A rule with field 7 shows blank, and
  // accept keeps 7 if nothing is picked.
  m_field->setCurrentIndex(rule.field < 5 ? rule.field : -1);
  m_pattern->setText(QString::fromStdU16String(rule.pattern));
}

void DlgEditRegularExpRule::accept() {
  // Only the field and the pattern change; every other member comes back as SetRule stored it.
  m_rule.field = uint8_t(m_field->currentIndex() < 0 ? m_rule.field : m_field->currentIndex());
  // The pattern is stored as UTF-16, the same form the rule list shows.
  m_rule.pattern = m_pattern->text().toStdU16String();
  QDialog::accept();
}

// ---------------------------------------------------------------------------------------------
// The rule list

DialogHeaderRules::DialogHeaderRules(ConsoleUi& ui, std::vector<AdminHeaderRule> rules, QWidget* parent)
    : QDialog(parent),
      m_ui(ui),
      m_rows(new QTreeWidget(this)),
      m_label(new QLabel(tr("Test Pattern"), this)),
      m_pane(new QPlainTextEdit(this)),
      m_input(std::move(rules)) {
  setWindowTitle(tr("Mail Header Filtering Rules"));
  setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(this);
  auto* menus = new QMenuBar(this);
  layout->setMenuBar(menus);
  const struct {
    const char* menu;
    std::vector<std::pair<int, const char*>> items;
  } menuTable[] = {{"&Rules",
                    {{kAdd, "&Add a New Rule"},
                     {kEdit, "&Edit Selected Rule"},
                     {kDelete, "&Delete a Rule"},
                     {kTest, "&Test Selected Rule"},
                     {kSaveClose, "Save && &Close"},
                     {kCancelClose, "Ca&ncel && Close"}}},
                   {"&Priority", {{kMoveUp, "Move &Up"}, {kMoveDown, "Move &Down"}}}};
  for (const auto& m : menuTable) {
    QMenu* menu = menus->addMenu(tr(m.menu));
    for (const auto& [id, text] : m.items) {
      QAction* action = menu->addAction(tr(text));
      action->setData(id);
      const int command = id;
      // Each menu item runs RunCommand with its own id, captured by value; the id is also kept in
      // the action's data.
      connect(action, &QAction::triggered, this, [this, command] { RunCommand(command); });
    }
  }
  auto* explanation = new QLabel(tr("Regular Expression Rules (in Unicode; ordered by priority, the first "
                                    "line gains the highest priority)"),
                                 this);
  SetControlId(explanation, 1267);
  layout->addWidget(explanation);
  SetControlId(m_rows, kRules);
  m_rows->setColumnCount(2);
  m_rows->setHeaderLabels({tr("Field"), tr("Regular Expression Rule")});
  m_rows->setColumnWidth(0, 90);
  m_rows->setColumnWidth(1, 800);
  m_rows->setRootIsDecorated(false);
  m_rows->setSelectionMode(QAbstractItemView::SingleSelection);
  layout->addWidget(m_rows, 11);
  SetControlId(m_label, 1268);
  layout->addWidget(m_label);
  SetControlId(m_pane, kPane);
  layout->addWidget(m_pane, 9);
  // Double-clicking a row edits the selected row, as the Edit menu item does.
  connect(m_rows, &QTreeWidget::itemDoubleClicked, this, [this] { RunCommand(kEdit); });
  // Rows start in input order, and each row keeps its rule's index into m_input. Moves and deletes
  // touch only the rows, so row order alone decides priority.
  for (size_t i = 0; i < m_input.size(); ++i) InsertRuleRow(int(i), int(i), m_input[i]);
  resize(640, 480);
}

void DialogHeaderRules::InsertRuleRow(int position, int ruleIndex, const AdminHeaderRule& rule) {
  auto* item = new QTreeWidgetItem;
  item->setText(0, HeaderRuleFieldName(rule.field));
  // The rule's index lives in column 0's user role, where RuleIndexOf reads it back.
  item->setData(0, Qt::UserRole, ruleIndex);
  item->setText(1, QString::fromStdU16String(rule.pattern));
  m_rows->insertTopLevelItem(position, item);
}

int DialogHeaderRules::RuleIndexOf(int row) const {
  // The row must exist. Callers pass only the row from SelectedRow, which they check against -1
  // first, or the row Move has checked.
  return m_rows->topLevelItem(row)->data(0, Qt::UserRole).toInt();
}

// Returns the first selected row, or -1 when none is selected.
int DialogHeaderRules::SelectedRow() const {
  for (int row = 0; row < m_rows->topLevelItemCount(); ++row) {
    if (m_rows->topLevelItem(row)->isSelected()) return row;
  }
  return -1;
}

void DialogHeaderRules::SelectRow(int row) {
  m_rows->clearSelection();
  // A row past the end only clears the selection.
  if (QTreeWidgetItem* item = m_rows->topLevelItem(row)) {
    item->setSelected(true);
    m_rows->setCurrentItem(item);
  }
}

void DialogHeaderRules::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape do not close the dialog; its menu does.
  switch (event->key()) {
    case Qt::Key_Escape:
    case Qt::Key_Return:
    case Qt::Key_Enter: event->accept(); return;
    default: QDialog::keyPressEvent(event);
  }
}

void DialogHeaderRules::RunCommand(int command) {
  // The selection is read once, before any editor runs, and is -1 when nothing is selected.
  const int row = SelectedRow();
  switch (command) {
    case kAdd: {
      DlgEditRegularExpRule editor(this);
      editor.SetRule(AdminHeaderRule{});
      if (RunModal(editor) != QDialog::Accepted) return;
      // The new rule is appended to m_input, so its index is the last one, even while deleted
      // rules still sit in m_input.
      m_input.push_back(editor.Rule());
      // A new rule goes above the selected row, or at the end when nothing is selected. With rows
      // 0-2 and row 1 selected, it becomes row 1, and the old rows 1 and 2 shift down.
      const int at = row >= 0 ? row : m_rows->topLevelItemCount();
      InsertRuleRow(at, int(m_input.size() - 1), editor.Rule());
      SelectRow(at);
      m_modified = true;
      return;
    }
    case kEdit: {
      if (row < 0) return;
      const int index = RuleIndexOf(row);
      DlgEditRegularExpRule editor(this);
      editor.SetRule(m_input[size_t(index)]);
      if (RunModal(editor) != QDialog::Accepted) return;
      // The rule is replaced in m_input, and its row is rebuilt in the same place with the same
      // index.
      m_input[size_t(index)] = editor.Rule();
      delete m_rows->takeTopLevelItem(row);
      InsertRuleRow(row, index, editor.Rule());
      SelectRow(row);
      m_modified = true;
      return;
    }
    case kDelete:
      if (row < 0) return;
      // Only the row goes. The rule stays in m_input, but no row refers to it, so the saved list
      // leaves it out.
      delete m_rows->takeTopLevelItem(row);
      m_modified = true;
      return;
    case kMoveUp: Move(-1); return;
    case kMoveDown: Move(1); return;
    case kTest: Test(); return;
    case kSaveClose:
      // With nothing changed, Save & Close reports Rejected, just as Cancel does.
      if (!m_modified) {
        reject();
        return;
      }
      m_output.clear();
      // The output follows row order, top row first, which is the priority order.
      for (int r = 0; r < m_rows->topLevelItemCount(); ++r)
        m_output.push_back(m_input[size_t(RuleIndexOf(r))]);
      accept();
      return;
    case kCancelClose: reject(); return;
    default: return;
  }
}

void DialogHeaderRules::Move(int delta) {
  const int row = SelectedRow();
  const int to = row + delta;
  // Nothing happens without a selection or at an edge: Move Down on the last row, or Move Up on
  // row 0.
  if (row < 0 || to < 0 || to >= m_rows->topLevelItemCount()) return;
  const int index = RuleIndexOf(row);
  // The row is removed and rebuilt at row+delta among the rows left. With four rows, moving row 2
  // down removes it and inserts it at 3, the end, so it swaps with the old row 3.
  delete m_rows->takeTopLevelItem(row);
  InsertRuleRow(to, index, m_input[size_t(index)]);
  SelectRow(to);
  m_modified = true;
}

void DialogHeaderRules::Test() {
  const int row = SelectedRow();
  if (row < 0) return;
  RuleTestMatch match;
  const QString caption = QStringLiteral("Quorvex");
  // The selected rule is tested against the whole pane text. On failure, the undecided flag tells
  // a search too complex to decide apart from no match.
  if (!TestHeaderRule(m_pane->toPlainText(), m_input[size_t(RuleIndexOf(row))], match)) {
    m_ui.Message(this, QMessageBox::Information, caption,
                 match.undecided ? tr("The pattern cannot be decided for this text: the search is too complex. "
                                      "The server refuses such a message for now.")
                                 : tr("Cannot match for selected pattern."));
    return;
  }
  QTextCursor cursor = m_pane->textCursor();
  // match.start and match.length are positions in the pane's text, so the cursor selection
  // highlights the matched text.
  cursor.setPosition(match.start);
  cursor.setPosition(match.start + match.length, QTextCursor::KeepAnchor);
  m_pane->setTextCursor(cursor);
  m_ui.Message(this, QMessageBox::Information, caption, tr("Selected text matchs the pattern."));
}
