// VHostListView: the site's virtual hosts (name, type, forwarding or rerouting destination), with the
// selector bar's choice list kept in step. VMailboxView: the virtual mailboxes of the host chosen in
// the selector. Both add, edit and delete their entries on the server, and their rows show what the
// server holds: a row goes only when the server deleted its entry.
#pragma once
#include "Brondel/views/RecordListView.h"

class CSelectorWnd;
class GenericDatabaseItemArray;
class VirtualHostItem;
class VirtualMailboxItem;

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
  void Refresh() override;
  // Replaces the rows (and the selector's choices) with the records of the list.
  void ShowRecords(const GenericDatabaseItemArray& list);

 protected:
  bool RunCommand(int command) override;

 private:
  int AddRow(VirtualHostItem* record);
  void FillRow(int row, VirtualHostItem* record);
  int FindRow(const GenericDatabaseItem* record) const;
  void Add();
  void Properties();
  void Delete();

  CSelectorWnd* m_selector = nullptr;
};

class VMailboxView : public RecordListView {
  Q_OBJECT
 public:
  explicit VMailboxView(QWidget* parent = nullptr);

  int32_t HostToken() const { return m_hostToken; }
  // Takes the chosen host and reloads its mailboxes.
  void ShowHost(int32_t hostToken);
  void FillCommandMenu(QMenu& menu) override;
  void Refresh() override;
  // Replaces the rows with the records of the list.
  void ShowRecords(const GenericDatabaseItemArray& list);

 protected:
  bool RunCommand(int command) override;

 private:
  int AddRow(VirtualMailboxItem* record);
  void FillRow(int row, VirtualMailboxItem* record);
  int FindRow(const GenericDatabaseItem* record) const;
  void Add();
  void Properties();
  void Delete();

  int32_t m_hostToken = -1;
};
