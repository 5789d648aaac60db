// MailBackView: the site's auto-responders (name, responding document): adds and deletes them. Names
// are sent and shown in lower case; the rows show what the server holds.
#pragma once
#include "Brondel/views/RecordListView.h"

class AutoMailItem;
class GenericDatabaseItemArray;

class MailBackView : public RecordListView {
  Q_OBJECT
 public:
  explicit MailBackView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;
  void Refresh() override;
  // Shows the records of a list (their references are taken) in place of the rows.
  void ShowRecords(const GenericDatabaseItemArray& list);

 protected:
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  int AddRow(AutoMailItem* record);
  int FindRow(const GenericDatabaseItem* record) const;
  void Add();
  void Delete();
};
