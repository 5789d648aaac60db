// MBAliasView: mailbox aliases (see the header).
#include "Brondel/views/MBAliasView.h"

#include <QMenu>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "MailServiceItems.h"

namespace {

constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;

QString FromText(const char* text) { return text ? QString::fromLocal8Bit(text) : QString(); }

char* DupOrNone(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return bytes.trimmed().isEmpty() ? nullptr : strdup(bytes.constData());
}

void Replace(char** field, char* value) {
  std::free(*field);
  *field = value;
}

}  // namespace

MBAliasView::MBAliasView(QWidget* parent) : RecordListView(parent) {
  SetColumns(
      {{"Alias", 100, Qt::AlignLeft}, {"Forward To", 180, Qt::AlignLeft}, {"Comments", 190, Qt::AlignLeft}});
}

QString MBAliasView::ForwardText(const char* user, const char* host) {
  if (!user || !*user) return QString();
  if (!host || !*host) return FromText(user);
  return FromText(user) + QLatin1Char('@') + FromText(host);
}

void MBAliasView::FillCommandMenu(QMenu& menu) {
  for (const auto& [text, command] : {std::pair<const char*, int>{"&Add an alias\tIns", kAdd},
                                      {"&Delete aliases\tDel", kDelete},
                                      {"Properties", kAliasProperties}}) {
    QAction* action = menu.addAction(tr(text));
    action->setData(command);
    action->setEnabled(IsCommandEnabled(command));
  }
}

bool MBAliasView::CommandEnabled(int command) const {
  return RecordListView::CommandEnabled(command == kAliasProperties ? int(kProperties) : command);
}

int MBAliasView::FindRow(const GenericDatabaseItem* record) const {
  for (int row = 0; row < RowCount(); ++row) {
    if (RecordAt(row) == record) return row;
  }
  return -1;
}

int MBAliasView::AddRow(MboxAliasItem* record) {
  const int row = AddRecordRow(record, FromText(record->USER), false);
  FillRow(row, record);
  SetCellBold(row, 0);
  return row;
}

void MBAliasView::FillRow(int row, MboxAliasItem* r) {
  SetCell(row, 1, ForwardText(r->FWDUSER, r->FWDHOST));
  SetCell(row, 2, FromText(r->FULLNAME));
}

void MBAliasView::Refresh() {
  DeleteAllRows();
  if (!IsConnected()) return;
  GenericDatabaseItemArray list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListMailboxAliases(list);
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(kStrCannotDownload, 0, kStop);
    return;
  }
  ShowRecords(list);
}

void MBAliasView::ShowRecords(const GenericDatabaseItemArray& list) {
  DeleteAllRows();
  for (GenericDatabaseItem* item : list) {
    item->AddRef();
    AddRow(static_cast<MboxAliasItem*>(item));
  }
  SortRows();
}

bool MBAliasView::RunCommand(int command) {
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties:
    case kAliasProperties: Properties(); break;
    case kDelete: Delete(); break;
    default: return false;
  }
  return true;
}

void MBAliasView::Add() {
  DialogAddMailBoxAlias dialog(false, Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<MboxAliasItem> item(new MboxAliasItem());
  Replace(&item->USER, DupOrNone(dialog.Alias()));
  Replace(&item->FULLNAME, DupOrNone(dialog.Comment()));
  item->SetForward(dialog.ForwardUser().c_str(), dialog.ForwardHost().c_str());
  // The names as the server keeps them (lower case).
  item->AfterRead();
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->AddMailboxAlias(item.Get());
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1447, 0, kStop);
    return;
  }
  MboxAliasItem* added = item.Detach();
  AddRow(added);
  SortRows();
  SelectRow(FindRow(added));
}

void MBAliasView::Properties() {
  std::vector<SmartRef<MboxAliasItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<MboxAliasItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  if (chosen.empty()) return;
  MboxAliasItem* first = chosen.front().Get();
  DialogAddMailBoxAlias dialog(true, Ui(), this);
  dialog.SetValues(chosen.size() == 1 ? FromText(first->USER) : tr("selected items"),
                   ForwardText(first->FWDUSER, first->FWDHOST), FromText(first->FULLNAME));
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  bool failed = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<MboxAliasItem>& r : chosen) {
    SmartRef<MboxAliasItem> before(new MboxAliasItem());
    before->CopyFrom(r.Get());
    r->SetForward(dialog.ForwardUser().c_str(), dialog.ForwardHost().c_str());
    Replace(&r->FULLNAME, DupOrNone(dialog.Comment()));
    const int rc = Stub()->UpdateMailboxAlias(r.Get());
    if (rc != 0 || Stub()->LastStatus() != 0) {
      // The row keeps what the server still holds.
      r->CopyFrom(before.Get());
      failed = true;
      if (rc < 0) break;
      continue;
    }
    const int row = FindRow(r.Get());
    if (row >= 0) FillRow(row, r.Get());
  }
  if (failed) Message(1492, 0, kStop);
}

void MBAliasView::Delete() {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  std::vector<SmartRef<MboxAliasItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<MboxAliasItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  bool refused = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<MboxAliasItem>& r : chosen) {
    const int rc = Stub()->DeleteMailboxAlias(r->USER ? r->USER : "");
    if (rc != 0 || Stub()->LastStatus() != 0) {
      refused = true;
      if (rc < 0) break;
      continue;
    }
    const int row = FindRow(r.Get());
    if (row >= 0) RemoveRow(row);
  }
  if (refused) Message(1469, 0, kStop);
}
