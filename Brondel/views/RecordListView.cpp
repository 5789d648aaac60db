// RecordListView: lists of server records (see the header).
#include "Brondel/views/RecordListView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"

namespace {
// Column 0 of each row keeps its record pointer under this role.
constexpr int kRecordRole = Qt::UserRole + 1;
constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;
// Entries named in one failure message at most.
constexpr int kMaxNamed = 20;
}  // namespace

RecordListView::RecordListView(QWidget* parent) : OwnerDrawListCtrl(parent) {
  setModel(&m_model);
  // Every way a row leaves the model passes through this handler, so each row's record reference
  // is released here. The role is cleared before Release, so RecordAt never hands out the released
  // pointer.
  connect(&m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex&, int first, int last) {
            for (int row = first; row <= last; ++row) {
              if (GenericDatabaseItem* record = RecordAt(row)) {
                m_model.item(row, 0)->setData(QVariant(), kRecordRole);
                record->Release();
              }
            }
          });
  // A double-click runs Properties through HandleCommand, so it is checked by CommandEnabled like
  // a menu choice.
  connect(this, &QAbstractItemView::doubleClicked, this, [this] { HandleCommand(kProperties); });
}

// Removing the rows here lets the rowsAboutToBeRemoved handler release each record while this
// object is still whole.
RecordListView::~RecordListView() { DeleteAllRows(); }

void RecordListView::SetColumns(std::initializer_list<Column> columns) {
  m_model.setColumnCount(int(columns.size()));
  m_boldColumns.clear();
  int i = 0;
  for (const Column& c : columns) {
    auto* item = new QStandardItem(tr(c.header));
    item->setTextAlignment(c.align);
    // Bold columns are remembered by index, and InsertRow applies them to each new row.
    if (c.bold) m_boldColumns.push_back(i);
    m_model.setHorizontalHeaderItem(i, item);
    header()->resizeSection(i, c.width);
    ++i;
  }
  // Rows are kept in the order of the first column's text.
  header()->setSortIndicator(0, Qt::AscendingOrder);
}

QString RecordListView::Cell(int row, int column) const {
  const QStandardItem* item = m_model.item(row, column);
  return item ? item->text() : QString();
}

GenericDatabaseItem* RecordListView::RecordAt(int row) const {
  const QStandardItem* item = m_model.item(row, 0);
  // The pointer is stored as void*. Rows added with nullptr, or whose record was released, give
  // null.
  return item ? static_cast<GenericDatabaseItem*>(item->data(kRecordRole).value<void*>()) : nullptr;
}

std::vector<int> RecordListView::SelectedRows() const {
  std::vector<int> rows;
  if (!selectionModel()) return rows;
  // selectedRows gives one index per fully selected row, in selection order. The sort makes
  // callers walk from top to bottom.
  for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
  std::sort(rows.begin(), rows.end());
  return rows;
}

int RecordListView::FirstSelectedRow() const {
  const std::vector<int> rows = SelectedRows();
  return rows.empty() ? -1 : rows.front();
}

void RecordListView::SelectRow(int row, bool add) {
  // An out-of-range row, such as -1 from FindRow, is ignored.
  if (!selectionModel() || row < 0 || row >= m_model.rowCount()) return;
  const auto flags =
      (add ? QItemSelectionModel::Select : QItemSelectionModel::ClearAndSelect) | QItemSelectionModel::Rows;
  selectionModel()->select(m_model.index(row, 0), flags);
}

int RecordListView::AddRecordRow(GenericDatabaseItem* record, const QString& label, bool sort) {
  QList<QStandardItem*> cells;
  for (int i = 0; i < m_model.columnCount(); ++i) {
    // Every cell is created up front so SetCell can address any column of a new row. Each cell
    // copies its header's alignment.
    auto* cell = new QStandardItem(i == 0 ? label : QString());
    cell->setEditable(false);
    cell->setTextAlignment(m_model.horizontalHeaderItem(i)->textAlignment());
    cells.append(cell);
  }
  // The caller's reference passes to the row. The constructor's handler releases it when the row
  // goes.
  cells[0]->setData(QVariant::fromValue<void*>(record), kRecordRole);
  // Rows go in at the top; the list's sort then places them.
  m_model.insertRow(0, cells);
  if (sort) SortRows();
  return cells[0]->row();
}

void RecordListView::SortRows() {
  // Sorts by the header's current sort column and order.
  m_model.sort(header()->sortIndicatorSection(), header()->sortIndicatorOrder());
}

void RecordListView::SetCell(int row, int column, const QString& text) {
  if (QStandardItem* item = m_model.item(row, column)) item->setText(text);
}

void RecordListView::SetCellBold(int row, int column) {
  if (QStandardItem* item = m_model.item(row, column)) {
    QFont bold = font();
    bold.setBold(true);
    item->setFont(bold);
  }
}

void RecordListView::RemoveRow(int row) { m_model.removeRow(row); }

void RecordListView::DeleteAllRows() {
  // An empty model is skipped, so removeRows is never called with a count of 0.
  if (m_model.rowCount() > 0) m_model.removeRows(0, m_model.rowCount());
}

int RecordListView::FindRow(const GenericDatabaseItem* record) const {
  // Matches by pointer identity, not by record contents.
  for (int row = 0; row < RowCount(); ++row) {
    if (RecordAt(row) == record) return row;
  }
  return -1;
}

// ---- rows from the server -----------------------------------------------------------------------

int RecordListView::ListRecords(GenericDatabaseItemArray&) { return 0; }

int RecordListView::RefreshFailureId() const { return kStrCannotDownload; }

void RecordListView::FillRow(int, GenericDatabaseItem&) {}

int RecordListView::InsertRow(GenericDatabaseItem* record) {
  // The label is left empty because FillRow writes column 0 as well. No sort here, so callers sort
  // once after a batch.
  const int row = AddRecordRow(record, QString(), false);
  FillRow(row, *record);
  // The bold font is applied after FillRow, so the cells keep FillRow's text.
  for (int column : m_boldColumns) SetCellBold(row, column);
  return row;
}

void RecordListView::ClearRows() { DeleteAllRows(); }

void RecordListView::RecordDeleted(GenericDatabaseItem& record) {
  const int row = FindRow(&record);
  // A record with no row (-1) is ignored.
  if (row >= 0) RemoveRow(row);
}

void RecordListView::Refresh() {
  ClearRows();
  if (!IsConnected()) return;
  GenericDatabaseItemArray list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = ListRecords(list);
  }
  if (!Succeeded(rc)) {
    // A list refused as too large, an answer that did not come in time, a Cancel: said as such.
    const std::string why = Stub() ? Stub()->FailureText() : std::string();
    // A lost link, or no reason, shows the plain message. Otherwise the reason follows the message
    // on a second line.
    if (why.empty() || Stub()->LastFailure() == ServerStub::Failure::Lost)
      Message(RefreshFailureId(), 0, kStop);
    else
      MessageText(LoadStringOrUnknownQ(RefreshFailureId()) + QLatin1Char('\n') + QString::fromStdString(why), kStop);
    return;
  }
  ShowRecords(list);
}

void RecordListView::ShowRecords(const GenericDatabaseItemArray& list) {
  ClearRows();
  for (GenericDatabaseItem* item : list) {
    // The list keeps its own references, so each row takes one more with AddRef, which the row
    // releases when it goes.
    item->AddRef();
    InsertRow(item);
  }
  SortRows();
}

// rc 0 means the exchange completed, and the server's status must also be 0. With no stub, the
// call counts as failed.
bool RecordListView::Succeeded(int rc) const { return rc == 0 && Stub() && Stub()->LastStatus() == 0; }

bool RecordListView::AddRecord(SmartRef<GenericDatabaseItem> record, const std::function<int()>& send,
                               int failureTextId) {
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = send();
  }
  if (!Succeeded(rc)) {
    Message(failureTextId, 0, kStop);
    return false;
  }
  // Detach hands the SmartRef's reference to the row without another AddRef. On failure, the
  // SmartRef still releases it when the method returns.
  GenericDatabaseItem* added = record.Detach();
  InsertRow(added);
  SortRows();
  // The row is found by pointer after the sort, since its index has changed.
  SelectRow(FindRow(added));
  return true;
}

bool RecordListView::UpdateItems(const std::vector<SmartRef<GenericDatabaseItem>>& records,
                                 const std::function<void(GenericDatabaseItem&)>& edit,
                                 const std::function<int(GenericDatabaseItem&)>& send, int failureTextId) {
  bool failed = false;
  {
    ScopedWait wait(Record()->Feedback());
    for (const SmartRef<GenericDatabaseItem>& record : records) {
      // A snapshot taken through NewItem and CopyFrom, so a refused edit can be undone.
      SmartRef<GenericDatabaseItem> before(record->NewItem());
      before->CopyFrom(record.Get());
      edit(*record);
      const int rc = send(*record);
      const bool done = Succeeded(rc);
      // The record and its row keep what the server still holds.
      if (!done) record->CopyFrom(before.Get());
      const int row = FindRow(record.Get());
      // The row is refilled in both cases: it shows the edit on success and the restored values on
      // failure.
      if (row >= 0) FillRow(row, *record);
      if (!done) {
        failed = true;
        // A negative rc (dropped link) ends the loop, so later records are neither edited nor
        // sent. Earlier records keep their outcome.
        if (rc < 0) break;
      }
    }
  }
  if (failed) Message(failureTextId, 0, kStop);
  return !failed;
}

void RecordListView::DeleteItems(const std::function<int(GenericDatabaseItem&)>& send, int failureTextId,
                                 const std::function<QString(GenericDatabaseItem&)>& name) {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  QStringList kept;
  bool refused = false;
  {
    ScopedWait wait(Record()->Feedback());
    bool lost = false;
    // SelectedRecords takes one reference per record, so a record stays valid after RecordDeleted
    // removes its row and the row's reference is released.
    for (const SmartRef<GenericDatabaseItem>& record : SelectedRecords<GenericDatabaseItem>()) {
      if (!lost) {
        const int rc = send(*record);
        if (Succeeded(rc)) {
          RecordDeleted(*record);
          continue;
        }
        // After a dropped link the rest are kept unasked.
        lost = rc < 0;
      }
      // Refused records and records left unsent after a dropped link both count as kept, and are
      // named when name is given.
      refused = true;
      if (name) kept << name(*record);
    }
  }
  if (!refused) return;
  if (name) {
    ReportFailures(failureTextId, kept);
  } else {
    Message(failureTextId, 0, kStop);
  }
}

QString RecordListView::FieldText(const char* text) {
  return text ? QString::fromLocal8Bit(text) : QString();
}

void RecordListView::SetField(char** field, const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  // A text of only whitespace stores none. Other text is stored untrimmed: "  " gives null, " a "
  // stays " a ".
  SetField(field, bytes.trimmed().isEmpty() ? std::string() : bytes.toStdString());
}

void RecordListView::SetField(char** field, const std::string& text) {
  // The old value is released with free, and the new one is made by strdup.
  std::free(*field);
  *field = text.empty() ? nullptr : strdup(text.c_str());
}

void RecordListView::ReportFailures(int textId, const QStringList& failures) const {
  if (failures.isEmpty()) return;
  // With 25 failures, the message names the first 20, then "... and 5 more".
  QStringList shown = failures.mid(0, kMaxNamed);
  if (failures.size() > kMaxNamed) shown << tr("... and %1 more").arg(failures.size() - kMaxNamed);
  MessageText(LoadStringOrUnknownQ(textId) + QLatin1Char('\n') + shown.join(QLatin1Char('\n')), kStop);
}

ConsoleUi* RecordListView::Ui() const {
  // The feedback object counts as the UI only when it is a ConsoleUi. Otherwise this is null and
  // messages are skipped.
  return Record() ? dynamic_cast<ConsoleUi*>(Record()->Feedback()) : nullptr;
}

bool RecordListView::IsConnected() const { return Record() && Record()->IsConnected(); }

ServerStub* RecordListView::Stub() const { return Record() ? Record()->Stub() : nullptr; }

int RecordListView::Message(int textId, int captionId, int icon, int buttons) const {
  ConsoleUi* ui = Ui();
  // Without a UI, No is returned, so the delete question counts as not confirmed.
  if (!ui) return QMessageBox::No;
  return MessageBoxById(*ui, textId, const_cast<RecordListView*>(this), captionId, QMessageBox::Icon(icon),
                        QMessageBox::StandardButtons(buttons));
}

void RecordListView::MessageText(const QString& text, int icon) const {
  ConsoleUi* ui = Ui();
  if (!ui) return;
  const QString caption = ui->MainWindow() ? ui->MainWindow()->windowTitle() : QString();
  ui->Message(const_cast<RecordListView*>(this), QMessageBox::Icon(icon), caption, text, QMessageBox::Ok);
}

bool RecordListView::HandleCommand(int command) {
  // Refresh goes straight to the base without CommandEnabled, matching IsCommandEnabled, which
  // always reports it as enabled.
  if (command == kRefresh) return OwnerDrawListCtrl::HandleCommand(command);
  if (!CommandEnabled(command)) return false;
  const bool handled = RunCommand(command);
  // Emitted after every command that ran, but not when the command was disabled.
  emit commandStateChanged();
  return handled;
}

bool RecordListView::IsCommandEnabled(int command) const {
  return command == kRefresh || CommandEnabled(command);
}

bool RecordListView::CommandEnabled(int command) const {
  switch (command) {
    case kAdd: return IsConnected();
    case kDelete:
    case kProperties: return IsConnected() && FirstSelectedRow() >= 0;
    default: return false;
  }
}

void RecordListView::FillCommandMenu(QMenu&) {}

void RecordListView::AddMenuItems(QMenu& menu, std::initializer_list<MenuItem> items) {
  for (const MenuItem& item : items) {
    if (!item.text) {
      menu.addSeparator();
      continue;
    }
    QAction* action = menu.addAction(tr(item.text));
    // The command id is stored on the action, and contextMenuEvent reads it back.
    action->setData(item.command);
    action->setEnabled(IsCommandEnabled(item.command));
  }
}

void RecordListView::AddCommands(QMenu& menu) {
  FillCommandMenu(menu);
  // A separator, then Refresh, always comes last.
  AddMenuItems(menu, {{nullptr, 0}, {"&Refresh\tF5", kRefresh}});
}

void RecordListView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  AddCommands(menu);
  // exec returns null when the menu is dismissed, and then nothing runs.
  if (QAction* chosen = menu.exec(event->globalPos())) HandleCommand(chosen->data().toInt());
}

void RecordListView::keyReleaseEvent(QKeyEvent* event) {
  // Insert and Delete act on key release, not on press.
  if (event->key() == Qt::Key_Insert) {
    HandleCommand(kAdd);
  } else if (event->key() == Qt::Key_Delete) {
    HandleCommand(kDelete);
  } else {
    OwnerDrawListCtrl::keyReleaseEvent(event);
  }
}
