// MailSubscribersView: the members of one mailing list (see the header).
#include "Brondel/views/MailSubscribersView.h"

#include <QFile>
#include <QMenu>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/controls/UiHelpers.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAskSubscriber.h"
#include "Brondel/dialogs/DlgImportEmail.h"
#include "EMailAddr.h"
#include "MailingListTables.h"

namespace {

// kStop is the Critical icon passed to Message for every failure in this view.
constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;

// All text crosses between std::string and QString in the local 8-bit encoding, in both
// directions, so names go back to the server in the same encoding in which they arrived.
QString FromText(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }
std::string Local(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

MailSubscribersView::MailSubscribersView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Name", 110, Qt::AlignLeft}, {"Host", 130, Qt::AlignLeft}});
}

// The token must be stored before Refresh, which reads it to choose the list; -1 makes Refresh
// show an empty list.
void MailSubscribersView::ShowList(int32_t token) {
  m_token = token;
  Refresh();
}

void MailSubscribersView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(menu, {{"&Add a new memeber\tIns", kAdd},
                      {"&Delete members\tDel", kDelete},
                      {"Import from file", kImport},
                      {"Export to file", kExport}});
}

void MailSubscribersView::OnFontChanged() {
  SetListFont(font());
  viewport()->update();
}

bool MailSubscribersView::CommandEnabled(int command) const {
  switch (command) {
    case kAdd: return IsConnected();
    case kDelete: return IsConnected() && FirstSelectedRow() >= 0;
    case kImport:
    // Import and export also need a chosen list; Add checks for one itself.
    case kExport: return IsConnected() && m_token != -1;
    // This view does not defer to the base class, so kProperties and any other command are
    // disabled here.
    default: return false;
  }
}

bool MailSubscribersView::RunCommand(int command) {
  // While disconnected, every command counts as handled but does nothing.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kDelete: Delete(); break;
    case kImport: Import(); break;
    case kExport: Export(); break;
    default: return false;
  }
  return true;
}

void MailSubscribersView::Refresh() {
  // The rows are cleared first, so no chosen list, no connection or a failed fetch all leave an
  // empty list rather than old members.
  DeleteAllRows();
  if (m_token == -1 || !IsConnected()) return;
  std::vector<SubscriberItem> members;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListMailingListMembers(m_token, members);
  }
  if (rc != 0) {
    Message(1485, 0, kStop);
    return;
  }
  ShowMembers(members);
}

void MailSubscribersView::ShowMembers(const std::vector<SubscriberItem>& members) {
  DeleteAllRows();
  for (const SubscriberItem& m : members) {
    // Member rows carry no record. A member is known only by its two cell texts, and FindRow and
    // Delete depend on that.
    const int row = AddRecordRow(nullptr, FromText(m.localPart), false);
    SetCell(row, 1, FromText(m.host));
  }
  // The rows are sorted once after all are added, not after each one.
  SortRows();
}

int MailSubscribersView::FindRow(const QString& localPart, const QString& host) const {
  for (int row = 0; row < RowCount(); ++row) {
    // The match is exact and case-sensitive. This works because AddMember stores lower-cased text;
    // -1 means no such row.
    if (Cell(row, 0) == localPart && Cell(row, 1) == host) return row;
  }
  return -1;
}

bool MailSubscribersView::AddMember(const std::string& localPart, const std::string& host, bool messages) {
  if (!IsConnected() || m_token == -1) return false;
  const QString local = FromText(localPart).toLower();
  const QString domain = FromText(host).toLower();
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->AddMailingListMember(m_token, Local(local).c_str(), Local(domain).c_str());
  }
  // A refused member (already on the list, or not taken) gets no row.
  if (rc != 0 || Stub()->LastStatus() != 0) {
    if (messages) Message(1450, 0, kStop);
    return false;
  }
  const int row = AddRecordRow(nullptr, local, false);
  SetCell(row, 1, domain);
  SortRows();
  // The new row is looked up after sorting, because sorting may have moved it.
  SelectRow(FindRow(local, domain));
  return true;
}

void MailSubscribersView::Add() {
  if (m_token == -1) return;
  DlgAskSubscriber dialog(Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  AddMember(dialog.LocalPart(), dialog.Host(), true);
}

void MailSubscribersView::Delete() {
  // Nothing is deleted unless the user answers Yes.
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  std::vector<std::pair<QString, QString>> chosen;
  // The names are copied first because removing rows moves the row indexes that SelectedRows
  // returned.
  for (int row : SelectedRows()) chosen.emplace_back(Cell(row, 0), Cell(row, 1));
  bool refused = false;
  // One wait indicator covers the whole run of deletes.
  ScopedWait wait(Record()->Feedback());
  for (const auto& [local, host] : chosen) {
    const int rc = Stub()->DeleteMailingListMember(m_token, Local(local).c_str(), Local(host).c_str());
    if (rc != 0 || Stub()->LastStatus() != 0) {
      // The member stays on the list, and so does its row.
      refused = true;
      // A negative return code ends the loop, and the members after it are not tried. A refusal
      // only skips this member.
      if (rc < 0) break;
      continue;
    }
    // The row is found again by its text, since earlier removals have shifted the rows.
    const int row = FindRow(local, host);
    if (row >= 0) RemoveRow(row);
  }
  // All refusals are reported in one message after the loop.
  if (refused) Message(1469, 0, kStop);
}

// ---- import and export --------------------------------------------------------------------------

int MailSubscribersView::ParseImportLine(const std::string& line, std::string& localPart, std::string& host) {
  // The outputs are cleared first, so a blank or bad line leaves both empty.
  localPart.clear();
  host.clear();
  size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  size_t end = at;
  // The word ends at a blank or control character, or at a byte outside ASCII.
  while (end < line.size() && static_cast<unsigned char>(line[end]) > ' ' &&
         static_cast<unsigned char>(line[end]) < 128)
    ++end;
  if (end == at) {
    // Nothing but blanks (a CR of a DOS line end among them) is an empty line; anything else
    // before the word is not an address.
    for (size_t i = at; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return kBadLine;
    }
    return kBlankLine;
  }
  std::string word = line.substr(at, end - at);
  if (word[0] != '<') word = '<' + word + '>';
  EMailAddr address;
  // The path must parse without error and must not be empty.
  if (address.ParsePath(word.c_str()) != EMailAddr::PathOk || address.IsEmpty()) return kBadLine;
  localPart = address.LocalPart();
  // A local part with no host, such as "ann", gets the host "localhost".
  host = address.Host() ? address.Host() : "localhost";
  return kAddressLine;
}

void MailSubscribersView::Import() {
  if (m_token == -1) return;
  DlgImportEmail dialog(this, this);
  // The dialog's result is not checked here.
  DialogRunner::Exec(dialog);
}

void MailSubscribersView::ImportFile(const QString& path,
                                     const std::function<void(const QString&)>& progress) {
  // Without a connection or a chosen list, the file is not even opened.
  if (!IsConnected() || m_token == -1) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    // The open failure shows the string with id 1498 and, on the next line, the path.
    MessageText(LoadStringOrUnknownQ(1498) + QLatin1Char('\n') + path, kStop);
    return;
  }
  QStringList problems;
  int number = 0;
  while (!file.atEnd()) {
    const QByteArray bytes = file.readLine();
    // Every line is counted, blank ones too, so the numbers in the report match the file's own
    // line numbers.
    ++number;
    std::string line = bytes.toStdString();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The line end was already removed (LF and any CR before it), so the kept text shows no
    // line-end characters.
    std::string local, host;
    const int kind = ParseImportLine(line, local, host);
    if (kind == kBlankLine) continue;
    const QString text = QString::fromLocal8Bit(line.c_str()).trimmed();
    if (kind == kBadLine) {
      problems << tr("line %1: \"%2\" is not a mail address").arg(number).arg(text);
      continue;
    }
    const QString address = FromText(local) + QLatin1Char('@') + FromText(host);
    if (progress) progress(address);
    // With messages off, a failed add is collected for the final report instead of opening a box
    // for each line.
    if (!AddMember(local, host, false)) {
      problems << tr("line %1: %2 was not added").arg(number).arg(address);
      // Without the link no later line can be added either.
      if (!IsConnected() || !Stub()->IsConnected()) {
        problems << tr("the connection was lost after line %1").arg(number);
        break;
      }
    }
  }
  // All bad lines and refused members are reported together, after the whole file has been read.
  ReportFailures(1450, problems);
}

void MailSubscribersView::Export() {
  if (m_token == -1) return;
  const QString path =
      DialogRunner::SaveFile(this, tr("Export to file"), tr("Text Files (*.txt *.TXT);;All Files (*)"),
                             QStringLiteral("txt"), QStringLiteral("mailing.txt"));
  // An empty path means the user cancelled, and nothing is written.
  if (path.isEmpty()) return;
  ScopedWait wait(Record()->Feedback());
  ExportFile(path);
}

bool MailSubscribersView::ExportFile(const QString& path) {
  QFile file(path);
  // Text mode writes each '\n' as the platform's line end; Truncate empties an existing file
  // first.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
    MessageText(tr("Cannot create the file %1.").arg(path), kStop);
    return false;
  }
  QByteArray text;
  for (int row = 0; row < RowCount(); ++row)
    text += (Cell(row, 0) + QLatin1Char('@') + Cell(row, 1) + QLatin1Char('\n')).toLocal8Bit();
  // A short write or a failed flush is reported as a file that does not hold every member.
  if (file.write(text) != text.size() || !file.flush()) {
    MessageText(tr("Cannot write the file %1; it does not hold every member.").arg(path), kStop);
    return false;
  }
  return true;
}
