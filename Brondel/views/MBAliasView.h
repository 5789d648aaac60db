// MBAliasView: the site's mailbox aliases (name, destination, comment). Adds aliases, changes the
// destination and comment of one or several at once, and deletes them; the rows show what the server
// holds: a refused add, change or delete leaves them as they were.
#pragma once
#include "Brondel/views/RecordListView.h"

class MboxAliasItem;
class GenericDatabaseItemArray;

class MBAliasView : public RecordListView {
  Q_OBJECT
 public:
  // The menu's Properties command; Shift+Enter (kProperties) runs it as well.
  enum : int { kAliasProperties = 1564 };

  explicit MBAliasView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;
  void Refresh() override;
  // Shows the records of a list (their references are taken) in place of the rows.
  void ShowRecords(const GenericDatabaseItemArray& list);
  // "user@host", only "user" for a blank host, empty for a blank user.
  static QString ForwardText(const char* user, const char* host);

 protected:
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  int AddRow(MboxAliasItem* record);
  void FillRow(int row, MboxAliasItem* record);
  int FindRow(const GenericDatabaseItem* record) const;
  void Add();
  void Properties();
  void Delete();
};
