// DocumentsView: the site's document library (name, comment, whether the document has content yet):
// adds and deletes entries, and Update opens a new mail to the document's address in the desktop's
// mail program (the content is whatever message that address receives). The rows show what the
// server holds.
#pragma once
#include "Brondel/views/RecordListView.h"

class DocumentItem;
class GenericDatabaseItemArray;

class DocumentsView : public RecordListView {
  Q_OBJECT
 public:
  enum : int { kUpdate = 1541 };

  explicit DocumentsView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;
  void Refresh() override;
  // Shows the records of a list (their references are taken) in place of the rows.
  void ShowRecords(const GenericDatabaseItemArray& list);

 protected:
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  int AddRow(DocumentItem* record);
  int FindRow(const GenericDatabaseItem* record) const;
  void Add();
  void Delete();
  void Update();
};
