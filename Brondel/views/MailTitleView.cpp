// MailTitleView: the site's mailing lists (see the header).
#include "Brondel/views/MailTitleView.h"

#include <arpa/inet.h>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>

#include <cstdlib>
#include <cstring>

#include "Brondel/app/CMainFrame.h"
#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/controls/OwnerDrawHeaderCtrl.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogAddList.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAskListTitle.h"
#include "Brondel/views/CSelectorWnd.h"
#include "MailingListTables.h"

// Entry i is the TITLE_FLAG bit shown in column kFirstFlag + i. The order must match the eight
// flag headers in the constructor, from "Allow anyone to subscribe" to the individual "TO:"
// fields.
const int32_t MailTitleView::kFlagColumns[8] = {
    kListSubscribeByMail, kListUnsubscribeByMail, kListDistributeCommands, kListFromIsList,
    kListSenderIsList,    kListDropFailedMembers, kListNoFailureNotices,   kListPersonalTo};

namespace {

constexpr int kStop = QMessageBox::Critical;

QByteArray Local(const QString& text) { return text.toLocal8Bit(); }

// Icon 0: the flag is clear (a grey cross); icon 1: it is set (a green tick).
QIcon FlagIcon(bool set) {
  // Each 16x16 icon is drawn at run time on a transparent pixmap, so no image file is needed.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (set) {
    p.setPen(QPen(QColor(30, 150, 40), 2.5));
    p.drawLine(3, 9, 7, 13);
    p.drawLine(7, 13, 13, 3);
  } else {
    p.setPen(QPen(QColor(150, 150, 150), 2));
    p.drawLine(4, 4, 12, 12);
    p.drawLine(12, 4, 4, 12);
  }
  return QIcon(pixmap);
}

}  // namespace

MailTitleView::MailTitleView(QWidget* parent) : RecordListView(parent) {
  SetColumns(
      {{"Title", 100, Qt::AlignLeft, true},
       {"Owner", 100, Qt::AlignLeft, true},
       {"Allow anyone to subscribe", 30, Qt::AlignLeft},
       {"Allow members free to quit", 30, Qt::AlignLeft},
       {"Post subscription and un-subscription messages to everyone", 30, Qt::AlignLeft},
       {"Replace the original sender with the name of this list in \"FROM:\" field.", 30, Qt::AlignLeft},
       {"Replace the original sender with the name of this list in \"REPLY-TO:\" field", 30, Qt::AlignLeft},
       {"Remove members failed to be delivered to", 30, Qt::AlignLeft},
       {"Bounce failure messages to the original sender", 30, Qt::AlignLeft},
       {"Generate individual \"TO:\" header fields for each of receivers", 30, Qt::AlignLeft},
       {"Doc. of Sub", 100, Qt::AlignLeft},
       {"Doc. of Unsub", 100, Qt::AlignLeft}});
  // The flag columns are narrow: each header's whole text is its tip.
  for (int c = kFirstFlag; c < kFirstFlag + 8; ++c) {
    // The header control shows each flag column's full header text as a tip, because the 30-pixel
    // column cannot show it.
    Header()->SetColumnTip(c, m_model.horizontalHeaderItem(c)->text());
    // FillRow writes "0" or "1" into these cells, matching the index of the cross icon (0) and the
    // tick icon (1) set below.
    SetColumnKind(c, kIcon);
  }
  SetIconCount(2);
  SetIcon(0, FlagIcon(false));
  SetIcon(1, FlagIcon(true));
}

void MailTitleView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(menu, {{"&Add a list\tIns", kAdd},
                      {"&Delete titles\tDel", kDelete},
                      {"Properites", kProperties},
                      {nullptr, 0},
                      {"Change the name of the list", kRename},
                      {"Post email to this list", kPost}});
}

void MailTitleView::OnFontChanged() {
  SetListFont(font());
  viewport()->update();
}

bool MailTitleView::CommandEnabled(int command) const {
  switch (command) {
    case kRename:
    // Rename and Post need a live connection and at least one selected row; all other commands go
    // by the base class.
    case kPost: return IsConnected() && FirstSelectedRow() >= 0;
    default: return RecordListView::CommandEnabled(command);
  }
}

bool MailTitleView::RunCommand(int command) {
  // While disconnected, every command counts as handled but does nothing.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties: Properties(); break;
    case kDelete:
      // A list the server still holds keeps its row and its choice.
      DeleteSelected<MailingListItem>(
          [this](MailingListItem& r) { return Stub()->DeleteMailingList(r.TITLE_TOKE); }, 1467);
      break;
    case kRename: Rename(); break;
    case kPost: Post(); break;
    default: return false;
  }
  return true;
}

// ---- rows ---------------------------------------------------------------------------------------

int MailTitleView::ListRecords(GenericDatabaseItemArray& list) { return Stub()->ListMailingLists(list); }

// Each list that gets a row also becomes a choice in the selector, keyed by its token, so the
// selector holds the same lists as the rows.
int MailTitleView::InsertRow(GenericDatabaseItem* record) {
  auto* list = static_cast<MailingListItem*>(record);
  if (m_selector) m_selector->AddChoice(FieldText(list->TITLE_TEXT), list->TITLE_TOKE);
  return RecordListView::InsertRow(record);
}

void MailTitleView::ClearRows() {
  // The selector is emptied together with the rows, so it never offers a list that has no row.
  RecordListView::ClearRows();
  if (m_selector) m_selector->ClearChoices();
}

void MailTitleView::RecordDeleted(GenericDatabaseItem& record) {
  // The selector choice is removed by token before the base class handles the deleted record.
  if (m_selector) m_selector->RemoveChoice(static_cast<MailingListItem&>(record).TITLE_TOKE);
  RecordListView::RecordDeleted(record);
}

void MailTitleView::FillRow(int row, GenericDatabaseItem& record) {
  auto& r = static_cast<MailingListItem&>(record);
  SetCell(row, kTitle, FieldText(r.TITLE_TEXT));
  SetCell(row, kOwner, FieldText(r.TITLE_PASS));
  // For example, when TITLE_FLAG has only kListFromIsList set, column kFirstFlag + 3 gets "1" and
  // the other seven get "0".
  for (int i = 0; i < 8; ++i) SetCell(row, kFirstFlag + i, (r.TITLE_FLAG & kFlagColumns[i]) ? "1" : "0");
  SetCell(row, kSubscribeDoc, FieldText(r.SUB_DOCU));
  SetCell(row, kUnsubscribeDoc, FieldText(r.UNSUB_DOCU));
  // The documents in italic.
  for (int c : {int(kSubscribeDoc), int(kUnsubscribeDoc)}) {
    if (QStandardItem* item = m_model.item(row, c)) {
      // The italic font is copied from the view's font at the time the row is filled.
      QFont italic = font();
      italic.setItalic(true);
      item->setFont(italic);
    }
  }
}

std::vector<std::pair<int32_t, QString>> MailTitleView::Titles() const {
  std::vector<std::pair<int32_t, QString>> titles;
  for (int row = 0; row < RowCount(); ++row) {
    // Only rows that have a record are listed, in display order, as pairs of token and shown
    // title.
    if (auto* r = static_cast<MailingListItem*>(RecordAt(row)))
      titles.emplace_back(r->TITLE_TOKE, Cell(row, kTitle));
  }
  return titles;
}

// ---- dialog <-> record --------------------------------------------------------------------------

void MailTitleView::DialogToRecord(const DialogAddList& dialog, MailingListItem& record, bool withTitle) {
  // Properties passes false, because there the title is locked and only Rename changes it.
  if (withTitle) record.SetTitle(Local(dialog.Title()).constData());
  record.SetOwner(Local(dialog.Owner()).constData());
  record.SetDocuments(Local(dialog.SubscribeDocument()).constData(),
                      Local(dialog.UnsubscribeDocument()).constData());
  // The dialog's flags replace TITLE_FLAG completely. The posting class adds kListOpen or
  // kListMembersOnly, and a closed list adds neither.
  int32_t flags = dialog.Flags();
  if (dialog.PostingClass() == kClassOpen) flags |= kListOpen;
  if (dialog.PostingClass() == kClassMembersOnly) flags |= kListMembersOnly;
  record.TITLE_FLAG = flags;
  // AfterRead runs only after every field and the flags are set.
  record.AfterRead();
}

void MailTitleView::RecordToDialog(DialogAddList& dialog, const MailingListItem& record) {
  dialog.SetTexts(FieldText(record.TITLE_TEXT), FieldText(record.TITLE_PASS), FieldText(record.SUB_DOCU),
                  FieldText(record.UNSUB_DOCU));
  // kListOpen wins when both class bits are set; with neither bit set the list is closed.
  dialog.SetPostingClass((record.TITLE_FLAG & kListOpen)          ? kClassOpen
                         : (record.TITLE_FLAG & kListMembersOnly) ? kClassMembersOnly
                                                                  : kClassClosed);
  dialog.SetFlags(record.TITLE_FLAG);
}

// ---- commands -----------------------------------------------------------------------------------

void MailTitleView::Add() {
  DialogAddList dialog(Ui(), this);
  // A cancelled dialog or an empty title adds nothing.
  if (DialogRunner::Exec(dialog) != QDialog::Accepted || dialog.Title().isEmpty()) return;
  for (int row = 0; row < RowCount(); ++row) {
    // Titles are compared without case against the rows shown, so "News" is refused when "news"
    // exists, and the server is never asked.
    if (QString::compare(Cell(row, kTitle), dialog.Title(), Qt::CaseInsensitive) == 0) {
      Message(1453, 0, kStop);
      return;
    }
  }
  SmartRef<MailingListItem> item(new MailingListItem());
  DialogToRecord(dialog, *item, true);
  // The server's answer carries the new list's token into the record.
  AddRecord(
      item, [&] { return Stub()->AddMailingList(item.Get()); }, 1453);
}

void MailTitleView::Properties() {
  const std::vector<SmartRef<MailingListItem>> chosen = SelectedRecords<MailingListItem>();
  if (chosen.empty()) return;
  DialogAddList dialog(Ui(), this);
  // Only the first selected list is edited, even when several are selected.
  RecordToDialog(dialog, *chosen.front());
  // The title field cannot change here; renaming goes through Rename, which uses its own server
  // call.
  dialog.LockTitle();
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  UpdateRecords<MailingListItem>(
      {chosen.front()}, [&](MailingListItem& r) { DialogToRecord(dialog, r, false); },
      [this](MailingListItem& r) { return Stub()->UpdateMailingList(&r); });
}

void MailTitleView::Rename() {
  bool renamed = false;
  // Each selected list gets its own dialog; cancelling one skips only that list.
  for (const SmartRef<MailingListItem>& r : SelectedRecords<MailingListItem>()) {
    const QString current = FieldText(r->TITLE_TEXT);
    DlgAskListTitle dialog(current, this);
    if (DialogRunner::Exec(dialog) != QDialog::Accepted) continue;
    // New titles are stored in lower case; "Sales" becomes "sales".
    const QString title = dialog.Title().toLower();
    // An empty title names no list; the same title in other letters is no change.
    if (title.isEmpty() || QString::compare(title, current, Qt::CaseInsensitive) == 0) continue;
    int rc;
    {
      ScopedWait wait(Record()->Feedback());
      rc = Stub()->RenameMailingList(r->TITLE_TOKE, Local(title).constData());
    }
    // On failure the error is shown for this list. A negative code stops the loop, and any other
    // failure moves on to the next list.
    if (!Succeeded(rc)) {
      Message(1459, 0, kStop);
      if (rc < 0) break;
      continue;
    }
    r->SetTitle(Local(title).constData());
    if (m_selector) {
      // The selector choice is removed and added again under the new title, keeping the same
      // token.
      m_selector->RemoveChoice(r->TITLE_TOKE);
      m_selector->AddChoice(title, r->TITLE_TOKE);
    }
    // The row is found by its record, because the title cell still shows the old name.
    const int row = FindRow(r.Get());
    if (row >= 0) SetCell(row, kTitle, title);
    renamed = true;
  }
  // The rows are sorted once, and only when some title changed.
  if (renamed) SortRows();
}

QString MailTitleView::ServerMailHost(ConsoleUi* ui, const ControlRecord* record) {
  QString name;
  if (auto* frame = ui ? qobject_cast<CMainFrame*>(ui->MainWindow()) : nullptr) name = frame->ServerName();
  // The server name is the address typed to connect, which may carry the administration port.
  static const QRegularExpression port(QStringLiteral(":[0-9]*$"));
  name = name.trimmed().remove(port);
  in_addr numeric{};
  if (name.isEmpty() || inet_pton(AF_INET, name.toLatin1().constData(), &numeric) == 1) {
    const ConsoleSettings* settings = record ? record->Settings() : nullptr;
    name = settings ? FieldText(settings->DomainName).trimmed() : QString();
  }
  return name;
}

void MailTitleView::Post() {
  const int row = FirstSelectedRow();
  // With no selected row there is no record, and nothing happens.
  auto* record = static_cast<MailingListItem*>(RecordAt(row));
  if (!record) return;
  const int postingClass = record->PostingClass();
  // For a members-only list the user is told, and the mail still opens.
  if (postingClass == kClassMembersOnly) Message(1522, 1495, QMessageBox::Information);
  const QString local = FieldText(postingClass == kClassClosed ? record->TITLE_PASS : record->TITLE_TEXT);
  const QString server = ServerMailHost(Ui(), Record());
  // Without a server name there is no address to write to.
  if (local.isEmpty() || server.isEmpty()) return;
  if (ConsoleUi* ui = Ui()) ui->OpenOrSay(QUrl(QStringLiteral("mailto:") + local + QLatin1Char('@') + server));
}
