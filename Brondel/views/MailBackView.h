// MailBackView: the site's auto-responders (name, responding document): adds and deletes them. Names
// are sent and shown in lower case; the rows show what the server holds.
#pragma once
#include "Brondel/views/RecordListView.h"

class MailBackView : public RecordListView {
  Q_OBJECT
 public:
  explicit MailBackView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;

 protected:
  int ListRecords(GenericDatabaseItemArray& list) override;
  int RefreshFailureId() const override { return 1483; }
  void FillRow(int row, GenericDatabaseItem& record) override;
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  void Add();
};
