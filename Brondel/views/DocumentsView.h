// DocumentsView: the site's document library (name, comment, whether the document has content yet):
// adds and deletes entries, and Update opens a new mail to the document's address in the desktop's
// mail program (the content is whatever message that address receives). The rows show what the
// server holds.
#pragma once
#include "Brondel/views/RecordListView.h"

class DocumentsView : public RecordListView {
  Q_OBJECT
 public:
  enum : int { kUpdate = 1541 };

  explicit DocumentsView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;

 protected:
  int ListRecords(GenericDatabaseItemArray& list) override;
  int RefreshFailureId() const override { return 1484; }
  void FillRow(int row, GenericDatabaseItem& record) override;
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  void Add();
  void Update();
};
