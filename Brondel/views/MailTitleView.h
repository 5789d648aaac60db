// MailTitleView: the site's mailing lists with their settings (title, owner, the behaviour flags,
// the two documents), with the selector bar's choices kept in step (token as data, title as text).
// Adds, edits, renames and deletes lists and opens a new mail to a list in the desktop's mail
// program. The rows show what the server holds: a refused change leaves a row as it was.
#pragma once
#include <QString>
#include <cstdint>
#include <utility>
#include <vector>

#include "Brondel/views/RecordListView.h"

class CSelectorWnd;
class ConsoleUi;
class ControlRecord;
class DialogAddList;
class MailingListItem;

class MailTitleView : public RecordListView {
  Q_OBJECT
 public:
  enum Command : int { kRename = 1575, kPost = 1541 };
  enum Column : int { kTitle = 0, kOwner = 1, kFirstFlag = 2, kSubscribeDoc = 10, kUnsubscribeDoc = 11 };
  // The list flag each icon column shows (columns 2 to 9).
  static const int32_t kFlagColumns[8];

  explicit MailTitleView(QWidget* parent = nullptr);

  // The selector whose choice list holds the lists.
  void SetSelector(CSelectorWnd* selector) { m_selector = selector; }
  void FillCommandMenu(QMenu& menu) override;
  void OnFontChanged();
  // (token, title) of every row, in row order.
  std::vector<std::pair<int32_t, QString>> Titles() const;

  // The dialog's values into the record (the title only withTitle), then the record's normal form.
  static void DialogToRecord(const DialogAddList& dialog, MailingListItem& record, bool withTitle);
  static void RecordToDialog(DialogAddList& dialog, const MailingListItem& record);
  // The server the console talks to as the domain of a mail address: the main window's server name
  // without a ":port"; the site's DomainName when that is an IPv4 number or there is no main window;
  // empty when neither is known.
  static QString ServerMailHost(ConsoleUi* ui, const ControlRecord* record);

 protected:
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;
  int ListRecords(GenericDatabaseItemArray& list) override;
  int RefreshFailureId() const override { return 1486; }
  void FillRow(int row, GenericDatabaseItem& record) override;
  // Rows and the selector's choices are kept in step.
  int InsertRow(GenericDatabaseItem* record) override;
  void ClearRows() override;
  void RecordDeleted(GenericDatabaseItem& record) override;

 private:
  void Add();
  void Properties();
  void Rename();
  void Post();

  CSelectorWnd* m_selector = nullptr;
};
