// ExternalModuleView: the site's external modules (mailbox name, program path on the server,
// parameters). Adds modules, changes the path and parameters of one or several at once, and deletes
// them; the rows show what the server holds.
#pragma once
#include "Brondel/views/RecordListView.h"

class ExternalModuleView : public RecordListView {
  Q_OBJECT
 public:
  // The menu's "Change path settings"; Shift+Enter (kProperties) runs it as well.
  enum : int { kChange = 1564 };

  explicit ExternalModuleView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;
  // Whether the console runs on the server's machine (the dialog then offers Browse); by default
  // taken from the main window's server address.
  void SetServerOnThisMachine(bool local) { m_local = local ? 1 : 0; }

 protected:
  int ListRecords(GenericDatabaseItemArray& list) override;
  void FillRow(int row, GenericDatabaseItem& record) override;
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  bool ServerOnThisMachine() const;
  void Add();
  void Change();

  int m_local = -1;  // -1: ask the main window
};
