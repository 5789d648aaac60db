// VHostListView: the site's virtual hosts (name, type, forwarding or rerouting destination), with the
// selector bar's choice list kept in step. VMailboxView: the virtual mailboxes of the host chosen in
// the selector. Both add, edit and delete their entries on the server, and their rows show what the
// server holds: a row goes only when the server deleted its entry.
#pragma once
#include "Brondel/views/RecordListView.h"

class CSelectorWnd;

class VHostListView : public RecordListView {
  Q_OBJECT
 public:
  explicit VHostListView(QWidget* parent = nullptr);

  // The selector whose choice list holds the hosts (token as data, name as text).
  void SetSelector(CSelectorWnd* selector) { m_selector = selector; }
  void FillCommandMenu(QMenu& menu) override;
  void OnFontChanged();
  // The text of a host type (FLAGS & 7).
  static QString TypeText(int32_t flags);

 protected:
  int ListRecords(GenericDatabaseItemArray& list) override;
  void FillRow(int row, GenericDatabaseItem& record) override;
  int InsertRow(GenericDatabaseItem* record) override;
  void ClearRows() override;
  void RecordDeleted(GenericDatabaseItem& record) override;
  bool RunCommand(int command) override;

 private:
  void Add();
  void Properties();

  CSelectorWnd* m_selector = nullptr;
};

class VMailboxView : public RecordListView {
  Q_OBJECT
 public:
  explicit VMailboxView(QWidget* parent = nullptr);

  int32_t HostToken() const { return m_hostToken; }
  // Takes the chosen host and reloads its mailboxes; -1 (no host) empties the list.
  void ShowHost(int32_t hostToken);
  void FillCommandMenu(QMenu& menu) override;
  void Refresh() override;

 protected:
  int ListRecords(GenericDatabaseItemArray& list) override;
  void FillRow(int row, GenericDatabaseItem& record) override;
  bool RunCommand(int command) override;

 private:
  void Add();
  void Properties();

  int32_t m_hostToken = -1;
};
