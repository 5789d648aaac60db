// RecordListView: the base of the console's lists whose rows each own one record of the server
// (mailboxes, virtual hosts, virtual mailboxes): the model, columns made from a table, the record
// kept with its row and released when the row goes, the selection in row order, the context menu
// and the keys Insert and Delete (on release) and double-click, which run the item commands.
#pragma once
#include <QStandardItemModel>
#include <vector>

#include "Brondel/controls/OwnerDrawListCtrl.h"

class ConsoleUi;
class GenericDatabaseItem;
class QMenu;
class ServerStub;

class RecordListView : public OwnerDrawListCtrl {
  Q_OBJECT
 public:
  struct Column {
    const char* header;
    int width;
    Qt::Alignment align;
  };

  explicit RecordListView(QWidget* parent = nullptr);
  ~RecordListView() override;

  int RowCount() const { return m_model.rowCount(); }
  // The label (first column) of a row, and any cell.
  QString Cell(int row, int column) const;
  GenericDatabaseItem* RecordAt(int row) const;
  // Selected rows, top to bottom.
  std::vector<int> SelectedRows() const;
  // The first selected row, or -1.
  int FirstSelectedRow() const;
  void SelectRow(int row, bool add = false);

  // The items of the context menu and the main window's actions menu, in order.
  virtual void FillCommandMenu(QMenu& menu);

  bool HandleCommand(int command) override;
  bool IsCommandEnabled(int command) const override;

 protected:
  void SetColumns(std::initializer_list<Column> columns);
  // Adds a row with the label, taking over the caller's reference to the record; the row's number.
  // Without sort the row stays at the top until SortRows.
  int AddRecordRow(GenericDatabaseItem* record, const QString& label, bool sort = true);
  // Orders the rows by the header's sort column.
  void SortRows();
  void SetCell(int row, int column, const QString& text);
  void SetCellBold(int row, int column);
  void RemoveRow(int row);
  void DeleteAllRows();

  // The console's user interface (message boxes), through the connection record; may be null.
  ConsoleUi* Ui() const;
  // Connected: the record holds a client.
  bool IsConnected() const;
  ServerStub* Stub() const;
  // A message by string id; the button pressed (No without a user interface).
  int Message(int textId, int captionId, int icon, int buttons = 0x400 /* Ok */) const;
  // A message with a text of its own under the main window's title.
  void MessageText(const QString& text, int icon) const;

  // The view's own commands (add, delete, properties and more); true when handled.
  virtual bool RunCommand(int command) = 0;
  // Whether a command is enabled now; the default: add always, delete and properties with a
  // connection and a selection.
  virtual bool CommandEnabled(int command) const;

  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

  QStandardItemModel m_model;
};
