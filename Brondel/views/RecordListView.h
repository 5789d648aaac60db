// RecordListView: the base of the console's lists whose rows each own one record of the server
// (mailboxes, virtual hosts, aliases, documents ...): the model, columns made from a table, the record
// kept with its row and released when the row goes, the selection in row order, the context menu
// and the keys Insert and Delete (on release) and double-click, which run the item commands.
// It also runs what every such list does with the server: the refresh, the add, the update of
// one or several records and the delete loop. A change counts as done only when the exchange
// completed and the server said yes, and the rows show what the server holds afterwards.
#pragma once
#include <QStandardItemModel>
#include <QStringList>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "Brondel/controls/OwnerDrawListCtrl.h"
#include "GenericDatabaseItem.h"

class ConsoleUi;
class QMenu;
class ServerStub;

class RecordListView : public OwnerDrawListCtrl {
  Q_OBJECT
 public:
  struct Column {
    const char* header;
    int width;
    Qt::Alignment align;
    bool bold = false;  // the column's cells are drawn in bold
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

  // Deletes every row; when connected, lists the records again (ListRecords) and shows them. A
  // failed list shows RefreshFailureId and leaves the list empty.
  void Refresh() override;
  // Replaces the rows with one per record of the list (each row takes its own reference).
  void ShowRecords(const GenericDatabaseItemArray& list);

  // The view's own items of the context menu and the main window's Actions menu, in order.
  virtual void FillCommandMenu(QMenu& menu);

  bool HandleCommand(int command) override;
  bool IsCommandEnabled(int command) const override;
  // The view's own items, then Refresh (F5).
  void AddCommands(QMenu& menu) override;

  // A record's text field as shown: none reads as empty.
  static QString FieldText(const char* text);
  // Replaces a record's text field (the old value is freed); a blank text stores none.
  static void SetField(char** field, const QString& text);
  static void SetField(char** field, const std::string& text);

 protected:
  // A menu entry: its text and command; a null text is a separator.
  struct MenuItem {
    const char* text;
    int command;
  };

  void SetColumns(std::initializer_list<Column> columns);
  // Adds menu items, each enabled as IsCommandEnabled says.
  void AddMenuItems(QMenu& menu, std::initializer_list<MenuItem> items);
  // Adds a row with the label, taking over the caller's reference to the record; the row's number.
  // Without sort the row stays at the top until SortRows.
  int AddRecordRow(GenericDatabaseItem* record, const QString& label, bool sort = true);
  // Orders the rows by the header's sort column.
  void SortRows();
  void SetCell(int row, int column, const QString& text);
  void SetCellBold(int row, int column);
  void RemoveRow(int row);
  void DeleteAllRows();
  // The row holding the record, or -1.
  int FindRow(const GenericDatabaseItem* record) const;

  // The server's records for Refresh: the client's list call (0 when the exchange completed). Views
  // whose rows hold records override it and FillRow; by default there is nothing to list.
  virtual int ListRecords(GenericDatabaseItemArray& list);
  // The message of a failed refresh (1471 "Cannot download information from the server.").
  virtual int RefreshFailureId() const;
  // The cells of a record's row, the label (column 0) included.
  virtual void FillRow(int row, GenericDatabaseItem& record);
  // Adds an unsorted row for the record, taking over the caller's reference; its row number. Views
  // that keep something in step with their rows extend this, ClearRows and RecordDeleted.
  virtual int InsertRow(GenericDatabaseItem* record);
  // Deletes every row.
  virtual void ClearRows();
  // The server deleted the record: its row goes.
  virtual void RecordDeleted(GenericDatabaseItem& record);

  // Whether an exchange that returned rc succeeded: it completed and the server said yes.
  bool Succeeded(int rc) const;
  // Sends a new record with send (under the wait cursor). When the server took it, the record gets
  // a row of its own, which is selected; otherwise failureTextId is shown and no row is added.
  bool AddRecord(SmartRef<GenericDatabaseItem> record, const std::function<int()>& send, int failureTextId);
  // The records of the selected rows, top to bottom, each with a reference of its own.
  template <class T>
  std::vector<SmartRef<T>> SelectedRecords() const {
    std::vector<SmartRef<T>> records;
    for (int row : SelectedRows()) {
      if (GenericDatabaseItem* record = RecordAt(row))
        records.push_back(SmartRef<T>::Share(static_cast<T*>(record)));
    }
    return records;
  }
  // Changes each record with edit and sends it with send, in turn, under the wait cursor. A record
  // the server did not take gets its former values back; each row then shows its record. A dropped
  // link ends the loop; any failure shows failureTextId once at the end. True when all succeeded.
  template <class T>
  bool UpdateRecords(const std::vector<SmartRef<T>>& records,
                     std::type_identity_t<std::function<void(T&)>> edit,
                     std::type_identity_t<std::function<int(T&)>> send, int failureTextId = 1492) {
    return UpdateItems(
        std::vector<SmartRef<GenericDatabaseItem>>(records.begin(), records.end()),
        [&](GenericDatabaseItem& r) { edit(static_cast<T&>(r)); },
        [&](GenericDatabaseItem& r) { return send(static_cast<T&>(r)); }, failureTextId);
  }
  // Asks 1468 and, on Yes, sends send for each selected record in turn, under the wait cursor: a
  // record the server deleted loses its row, a refused one keeps it, a dropped link ends the loop.
  // Any failure shows failureTextId once at the end; with name, the names of every record kept follow it.
  template <class T>
  void DeleteSelected(std::type_identity_t<std::function<int(T&)>> send, int failureTextId = 1469,
                      std::type_identity_t<std::function<QString(T&)>> name = nullptr) {
    std::function<QString(GenericDatabaseItem&)> named;
    if (name) named = [&](GenericDatabaseItem& r) { return name(static_cast<T&>(r)); };
    DeleteItems([&](GenericDatabaseItem& r) { return send(static_cast<T&>(r)); }, failureTextId, named);
  }
  // Shows the message textId with the failed entries below it (the first twenty, then how many more).
  void ReportFailures(int textId, const QStringList& failures) const;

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
  // Whether a command is enabled now; the default: add with a connection, delete and properties with
  // a connection and a selection.
  virtual bool CommandEnabled(int command) const;

  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;

  QStandardItemModel m_model;

 private:
  bool UpdateItems(const std::vector<SmartRef<GenericDatabaseItem>>& records,
                   const std::function<void(GenericDatabaseItem&)>& edit,
                   const std::function<int(GenericDatabaseItem&)>& send, int failureTextId);
  void DeleteItems(const std::function<int(GenericDatabaseItem&)>& send, int failureTextId,
                   const std::function<QString(GenericDatabaseItem&)>& name);

  std::vector<int> m_boldColumns;
};
