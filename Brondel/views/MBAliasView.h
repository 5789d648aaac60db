// MBAliasView: the site's mailbox aliases (name, destination, comment). Adds aliases, changes the
// destination and comment of one or several at once, and deletes them; the rows show what the server
// holds: a refused add, change or delete leaves them as they were.
#pragma once
#include "Brondel/views/RecordListView.h"

class MBAliasView : public RecordListView {
  Q_OBJECT
 public:
  // The menu's Properties command; Shift+Enter (kProperties) runs it as well.
  enum : int { kAliasProperties = 1564 };

  explicit MBAliasView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;
  // "user@host", only "user" for a blank host, empty for a blank user.
  static QString ForwardText(const char* user, const char* host);

 protected:
  int ListRecords(GenericDatabaseItemArray& list) override;
  void FillRow(int row, GenericDatabaseItem& record) override;
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  void Add();
  void Properties();
};
