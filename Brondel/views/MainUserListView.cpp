// MainUserListView: the mailboxes pane (see the header).
#include "Brondel/views/MainUserListView.h"

#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/SizeText.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/CMailboxPropertiesSheet.h"
#include "Brondel/dialogs/DialogAddToList.h"
#include "Brondel/dialogs/DialogImportNTUsers.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/views/CSelectorWnd.h"
#include "Brondel/views/FuncPanel.h"
#include "Brondel/views/MailTitleView.h"
#include "Brondel/views/MigrateUserBase.h"
#include "Brondel/views/TreeItemInfo.h"
#include "UserBase.h"

namespace {

constexpr int kShowQuestion = QMessageBox::Question;
constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;
// Import lines are cut to their first 509 bytes before parsing, so anything past that point is
// lost.
constexpr size_t kMaxLine = 509;

// The four pictures of the icon columns: mailbox, system account, disabled, valid.
QIcon DrawIcon(int kind) {
  // Each picture is drawn on a transparent 32x32 pixmap, so only the strokes show. Kind 3, and any
  // kind above it, gets the tick.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  switch (kind) {
    case 0:  // mailbox: an envelope
      p.setBrush(QColor(250, 250, 235));
      p.setPen(QPen(Qt::darkGray, 2));
      p.drawRect(4, 8, 24, 16);
      p.drawLine(4, 8, 16, 18);
      p.drawLine(28, 8, 16, 18);
      break;
    case 1:  // system account: a person
      p.setBrush(QColor(70, 110, 180));
      p.setPen(Qt::NoPen);
      p.drawEllipse(11, 4, 10, 10);
      p.drawRoundedRect(6, 16, 20, 13, 5, 5);
      break;
    case 2:  // disabled: a red cross
      p.setPen(QPen(QColor(200, 30, 30), 4));
      p.drawLine(8, 8, 24, 24);
      p.drawLine(24, 8, 8, 24);
      break;
    default:  // valid: a green tick
      p.setPen(QPen(QColor(30, 150, 40), 4));
      p.drawLine(6, 17, 13, 24);
      p.drawLine(13, 24, 26, 8);
      break;
  }
  return QIcon(pixmap);
}

// True for null, for empty text and for text made only of spaces and control bytes (all at or
// below 0x20). Bytes above 0x7F count as visible.
bool BlankText(const char* text) {
  if (!text) return true;
  for (; *text; ++text) {
    if (static_cast<unsigned char>(*text) > ' ') return false;
  }
  return true;
}

// The stub's calls take char strings in the local 8-bit encoding. A constData() pointer taken from
// the returned array lives only as long as that array.
QByteArray Local(const QString& text) { return text.toLocal8Bit(); }

}  // namespace

MainUserListView::MainUserListView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Mailbox", 90, Qt::AlignLeft, true},
              {"Type", 50, Qt::AlignLeft},
              {"Valid", 45, Qt::AlignLeft},
              {"Full Name", 90, Qt::AlignLeft},
              {"Forward To", 120, Qt::AlignLeft},
              {"Quota", 80, Qt::AlignRight, true},
              {"# of Messages", 115, Qt::AlignRight}});
  // Cells in the icon columns hold an icon index as text: Type gets 0 or 1 and Valid gets 2 or 3,
  // as FillRow writes them.
  SetColumnKind(kType, kIcon);
  SetColumnKind(kValid, kIcon);
  SetIconCount(4);
  for (int i = 0; i < 4; ++i) SetIcon(i, DrawIcon(i));
}

MainUserListView::~MainUserListView() = default;

// False when there is no stub. Otherwise the server's flag bit 0x8000 decides, and that bit gates
// both the Windows import command and the system-account icon in FillRow.
bool MainUserListView::NtServer() const { return Stub() && (Stub()->ServerFlags() & 0x8000); }

void MainUserListView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(menu, {{"&Add a mailbox\tIns", kAdd},
                      {"&Delete mailbox(es)\tDel", kDelete},
                      {"Properites", kProperties},
                      {nullptr, 0},
                      {"Clear selected mailboxes", kClear},
                      {"Add to mailing lists", kAddToLists},
                      {"Remail all queued email", kRemail},
                      {nullptr, 0},
                      {"Import from file", kImportText},
                      {"Import Windows users", kImportWindows},
                      {"Import 2.x Mailboxes", kImportOld}});
}

void MainUserListView::OnFontChanged() {
  SetListFont(font());
  viewport()->update();
}

bool MainUserListView::CommandEnabled(int command) const {
  // Commands that act on rows need a connection and at least one selected row. Adding and the file
  // imports need only a connection.
  const bool withSelection = IsConnected() && FirstSelectedRow() >= 0;
  switch (command) {
    case kAdd:
    case kImportText:
    case kImportOld: return IsConnected();
    case kDelete:
    case kProperties:
    case kClear:
    case kRemail:
    case kAddToLists: return withSelection;
    case kImportWindows: return IsConnected() && NtServer();
    default: return false;
  }
}

bool MainUserListView::RunCommand(int command) {
  // Without a connection every command is taken as handled and does nothing, so no call reaches
  // the stub.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties: Properties(); break;
    case kDelete:
      // One message names every mailbox the server kept.
      DeleteSelected<UserItem>([this](UserItem& r) { return Stub()->DeleteMailbox(r.user ? r.user : ""); },
                               1469, [](UserItem& r) { return FieldText(r.user); });
      break;
    case kClear: Clear(); break;
    case kRemail: Remail(); break;
    case kAddToLists: AddToLists(); break;
    case kImportText: ImportTextFile(); break;
    case kImportWindows: ImportWindowsUsers(); break;
    case kImportOld: ImportOldMailboxes(); break;
    default: return false;
  }
  return true;
}

// ---- rows ---------------------------------------------------------------------------------------

int MainUserListView::ListRecords(GenericDatabaseItemArray& list) { return Stub()->ListMailboxes(list); }

void MainUserListView::FillRow(int row, GenericDatabaseItem& record) {
  // The cast relies on ListMailboxes having filled the list with UserItem records.
  auto* r = static_cast<UserItem*>(&record);
  SetCell(row, kName, FieldText(r->user));
  // Type shows icon 1 only when the server has bit 0x8000 and the mailbox has bit 0x8; otherwise
  // it shows icon 0. For Valid, bit 0x1 picks icon 2 and its absence picks icon 3.
  const bool windows = NtServer() && (r->userFlag & 0x8);
  SetCell(row, kType, QString::number(windows ? 1 : 0));
  SetCell(row, kValid, QString::number((r->userFlag & 0x1) ? 2 : 3));
  SetCell(row, kFullName, FieldText(r->fullName));
  QString forward;
  // Forwarding text shows only when bit 0x2 or 0x4 is set and the forward user isn't blank. Bit
  // 0x2 gives "[F] ", otherwise "[C] ". Example: flags 0x4, user "ann", host "site" gives "[C]
  // ann@site". A blank host drops the "@" part.
  if ((r->userFlag & 0x6) && !BlankText(r->fwdUser)) {
    forward = (r->userFlag & 0x2) ? QStringLiteral("[F] ") : QStringLiteral("[C] ");
    forward += FieldText(r->fwdUser);
    if (!BlankText(r->fwdHost)) forward += QLatin1Char('@') + FieldText(r->fwdHost);
  }
  SetCell(row, kForward, forward);
  // A quota of zero or below shows the unlimited text; a positive quota is formatted as a size.
  SetCell(row, kQuota,
          r->maxSize <= 0 ? LoadStringOrUnknownQ(kStrUnlimited)
                          : QString::fromStdString(FormatSize(uint32_t(r->maxSize))));
  SetCell(row, kMessages, QString::number(r->messageCount));
}

void MainUserListView::Refresh() {
  // Dropping the cached system-account list makes the next Windows import ask the server again.
  m_windowsUsers.reset();
  RecordListView::Refresh();
}

// ---- item commands ------------------------------------------------------------------------------

void MainUserListView::Add() {
  CMailboxPropertiesSheet sheet(tr("Mailbox Properties"), this, Ui());
  sheet.SetNewMailbox(true);
  if (sheet.DoModal() != QDialog::Accepted) return;
  const QString name = FieldText(sheet.Record().user);
  // The new name is checked against the rows, ignoring case, before any call to the server. A
  // duplicate only gets a warning and nothing is sent.
  for (int row = 0; row < RowCount(); ++row) {
    if (Cell(row, kName).compare(name, Qt::CaseInsensitive) == 0) {
      Message(1472, kStrWarning, QMessageBox::Warning);
      return;
    }
  }
  // The sheet's record is copied, so the row keeps a record of its own.
  SmartRef<UserItem> copy(new UserItem());
  copy->CopyFrom(&sheet.Record());
  AddRecord(
      copy,
      [&] {
        const int rc = Stub()->AddMailbox(copy.Get());
        // The row keeps no typed password.
        copy->SetPassword(nullptr);
        copy->userFlag &= ~0x8000;
        return rc;
      },
      1448);
}

void MainUserListView::Properties() {
  // Only the first selected mailbox is edited, however many rows are selected.
  const std::vector<SmartRef<UserItem>> chosen = SelectedRecords<UserItem>();
  if (chosen.empty()) return;
  CMailboxPropertiesSheet sheet(tr("Mailbox Properties"), this, Ui());
  sheet.SetNewMailbox(false);
  sheet.Record().CopyFrom(chosen.front().Get());
  if (sheet.DoModal() != QDialog::Accepted) return;
  UpdateRecords<UserItem>(
      {chosen.front()}, [&](UserItem& r) { r.CopyFrom(&sheet.Record()); },
      [this](UserItem& r) {
        const int rc = Stub()->UpdateMailbox(&r);
        // The row keeps no typed password.
        r.SetPassword(nullptr);
        r.userFlag &= ~0x8000;
        return rc;
      });
}

void MainUserListView::Clear() {
  // Nothing happens unless the answer is Yes. A row's count becomes zero only when the server
  // cleared that mailbox (return 0). A failure is neither reported nor shown.
  if (Message(1470, kStrAppCaption, kShowQuestion, kYesNo) != QMessageBox::Yes) return;
  ScopedWait wait(Record()->Feedback());
  for (int row : SelectedRows()) {
    auto* r = static_cast<UserItem*>(RecordAt(row));
    if (!r) continue;
    if (Stub()->ClearMailbox(r->user ? r->user : "") == 0) {
      r->messageCount = 0;
      SetCell(row, kMessages, QStringLiteral("0"));
    }
  }
}

void MainUserListView::Remail() {
  for (int row : SelectedRows()) {
    auto* r = static_cast<UserItem*>(RecordAt(row));
    // The name comes from the row's cell, not from the record.
    const QByteArray name = Local(Cell(row, kName));
    const int rc = Stub()->RemailMailbox(name.constData(), "", "");
    // A nonzero return or status shows the message. A negative return ends the loop, and any other
    // failure moves on to the next row.
    if (rc != 0 || Stub()->LastStatus() != 0) {
      Message(1516, 0, kStop);
      if (rc < 0) return;
      continue;
    }
    // The cell is reset even when the row has no record.
    if (r) r->messageCount = 0;
    SetCell(row, kMessages, QStringLiteral("0"));
  }
}

// ---- imports ------------------------------------------------------------------------------------

bool MainUserListView::ParseImportLine(const std::string& raw, std::string& name, std::string& password) {
  // Example: "  ann\tpw extra\r\n" becomes "  ann pw extra" once the tab is replaced and the line
  // end is cut. The name is then "ann" and the password "pw", and "extra" is ignored.
  name.clear();
  password.clear();
  std::string line = raw.substr(0, kMaxLine);
  // Cutting at the first CR or LF accepts both kinds of line end.
  const size_t end = line.find_first_of("\r\n");
  if (end != std::string::npos) line.resize(end);
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  size_t at = line.find_first_not_of(' ');
  // A blank line gives false.
  if (at == std::string::npos) return false;
  // A word byte is 33 through 127. Control bytes, bytes from 128 up and spaces all end a word.
  const auto isWord = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 127;
  };
  if (!isWord(line[at])) return false;
  while (at < line.size() && isWord(line[at])) name += line[at++];
  // A password is read only when a space follows the name. A name alone still succeeds, with an
  // empty password.
  if (at < line.size() && line[at] == ' ') {
    while (at < line.size() && line[at] == ' ') ++at;
    while (at < line.size() && isWord(line[at])) password += line[at++];
  }
  return true;
}

void MainUserListView::AddToLists() {
  // The members' domain is tried in order: the site's DomainName (trimmed), then ServerMailHost,
  // then "localhost".
  const ConsoleSettings* settings = Record()->Settings();
  QString domain = settings ? FieldText(settings->DomainName).trimmed() : QString();
  if (domain.isEmpty()) domain = MailTitleView::ServerMailHost(Ui(), Record());
  if (domain.isEmpty()) domain = QStringLiteral("localhost");
  // Without a panel or a mailing-lists node the method returns before the mailboxes node is
  // activated again.
  TreeItemInfo* lists = m_panel ? m_panel->Node(kStrMailingLists) : nullptr;
  if (!lists) return;
  // A node without a view gets one by being activated, so the selector and its upper title view
  // exist.
  if (!lists->View()) lists->Activate();
  auto* selector = qobject_cast<CSelectorWnd*>(lists->View());
  auto* titles = selector ? qobject_cast<MailTitleView*>(selector->Upper()) : nullptr;
  std::vector<std::pair<int32_t, QString>> chosen;
  if (titles) {
    // Refreshing first makes the dialog offer what the server holds now.
    titles->HandleCommand(kRefresh);
    const auto all = titles->Titles();
    if (!all.empty()) {
      DialogAddToList dialog(all, this);
      if (DialogRunner::Exec(dialog) == QDialog::Accepted) {
        // The dialog returns tokens, and each is matched back to its (token, title) pair so the
        // failure text can name the list.
        for (int32_t token : dialog.Chosen()) {
          for (const auto& entry : all)
            if (entry.first == token) chosen.push_back(entry);
        }
      }
    }
  }
  QStringList failed;
  // With no list chosen (a cancelled dialog, or no lists at all) no member is added.
  if (!chosen.empty()) {
    ScopedWait wait(Record()->Feedback());
    for (int row : SelectedRows()) {
      const QString name = Cell(row, kName);
      for (const auto& [token, title] : chosen) {
        const int rc =
            Stub()->AddMailingListMember(token, Local(name).constData(), Local(domain).constData());
        // A member the list did not take is reported, not passed over.
        if (rc != 0 || Stub()->LastStatus() != 0)
          failed << name + QLatin1Char('@') + domain + QStringLiteral(" -> ") + title;
        // A negative return stops the remaining lists for this mailbox. A lost stub connection
        // stops the remaining rows.
        if (rc < 0) break;
      }
      if (!Stub()->IsConnected()) break;
    }
  }
  // The mailboxes node is activated again whether or not anything was added.
  if (TreeItemInfo* mailboxes = m_panel->Node(kStrMailboxes)) mailboxes->Activate();
  ReportFailures(1450, failed);
}

void MainUserListView::ImportTextFile() {
  const QString path = DialogRunner::OpenFile(
      this, tr("Import from file"), tr("Text Files (*.TXT *.txt);;All Files (*)"), QStringLiteral("txt"));
  if (path.isEmpty()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    Message(1498, 0, kStop);
    return;
  }
  QStringList failed;
  {
    ScopedWait wait(Record()->Feedback());
    int number = 0;
    while (!file.atEnd()) {
      const QByteArray bytes = file.readLine();
      // The count includes skipped lines, so a failure names its line in the file.
      ++number;
      std::string name, password;
      // Lines the parser rejects are skipped without being reported.
      if (!ParseImportLine(bytes.toStdString(), name, password)) continue;
      SmartRef<UserItem> item(new UserItem());
      item->SetName(name.c_str());
      item->SetPassword(password.c_str());
      const int rc = Stub()->AddMailbox(item.Get());
      // A refused mailbox is listed and the import goes on. Only a negative return stops it.
      if (rc != 0 || Stub()->LastStatus() != 0) {
        failed << tr("line %1: %2").arg(number).arg(QString::fromLocal8Bit(name.c_str()));
        if (rc < 0) break;
      }
    }
  }
  ReportFailures(1448, failed);
  // The rows are refreshed only while both the view and the stub are connected.
  if (IsConnected() && Stub()->IsConnected()) Refresh();
}

void MainUserListView::ImportWindowsUsers() {
  // The list is fetched once and kept until Refresh clears it. Accepting the dialog refreshes the
  // rows.
  if (!m_windowsUsers) {
    m_windowsUsers = std::make_unique<std::vector<std::string>>();
    Stub()->ListWindowsUsers(*m_windowsUsers);
  }
  DialogImportNTUsers dialog(*m_windowsUsers, Record(), this);
  if (DialogRunner::Exec(dialog) == QDialog::Accepted) Refresh();
}

void MainUserListView::ImportOldMailboxes() {
  if (!IsConnected()) return;
  const QString path =
      DialogRunner::OpenFile(this, tr("Import 2.x Mailboxes"),
                             tr("Database Files (*.dbf *.DBF);;All Files (*)"), QStringLiteral("dbf"));
  if (path.isEmpty()) return;
  // The whole table is read before any mailbox is sent, so a table that fails to open or load
  // shows its error and sends nothing.
  std::vector<MigrateUserItem> items;
  {
    ScopedWait wait(Record()->Feedback());
    MigrateUserBase table(Local(path).toStdString());
    if (table.Open() < 0 || table.LoadAll(items) < 0) {
      MessageText(tr("Cannot import %1:\n%2").arg(path, QString::fromLocal8Bit(table.Error().c_str())),
                  kStop);
      return;
    }
  }
  QStringList failed;
  {
    ScopedWait wait(Record()->Feedback());
    for (const MigrateUserItem& old : items) {
      SmartRef<UserItem> item(new UserItem());
      item->SetName(old.user.c_str());
      // Empty fields become null, so the record holds no empty password, full name or forward
      // address.
      item->SetPassword(old.password.empty() ? nullptr : old.password.c_str());
      std::free(item->fullName);
      item->fullName = old.fullName.empty() ? nullptr : strdup(old.fullName.c_str());
      item->SetForward(old.fwdUser.empty() ? nullptr : old.fwdUser.c_str(),
                       old.fwdHost.empty() ? nullptr : old.fwdHost.c_str());
      item->maxSize = old.maxSize;
      // The old flags are kept, with 0x8 added for a system account and 0x2 for a forward value of
      // 1. Example: userFlag 1, isNtAccount 1 and forward 1 give 0xB.
      item->userFlag = old.userFlag | (old.isNtAccount ? 0x8 : 0) | (old.forward == 1 ? 0x2 : 0);
      const int rc = Stub()->AddMailbox(item.Get());
      if (rc != 0 || Stub()->LastStatus() != 0) {
        failed << tr("record %1: %2").arg(old.recordNumber).arg(QString::fromLocal8Bit(old.user.c_str()));
        // The first refused mailbox ends the import. Mailboxes added before it are not taken back.
        break;
      }
    }
  }
  ReportFailures(1448, failed);
  // Here the refresh needs only the stub's connection.
  if (Stub()->IsConnected()) Refresh();
}
