// MailBackView: auto-responders (see the header).
#include "Brondel/views/MailBackView.h"

#include <QMenu>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAutoMailBack.h"
#include "MailServiceItems.h"

namespace {

constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;

QString FromText(const char* text) { return text ? QString::fromLocal8Bit(text) : QString(); }

}  // namespace

MailBackView::MailBackView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Name", 90, Qt::AlignLeft}, {"Respoding Document", 100, Qt::AlignLeft}});
}

void MailBackView::FillCommandMenu(QMenu& menu) {
  for (const auto& [text, command] : {std::pair<const char*, int>{"&Add a responder\tIns", kAdd},
                                      {"&Delete selected auto-responders\tDel", kDelete}}) {
    QAction* action = menu.addAction(tr(text));
    action->setData(command);
    action->setEnabled(IsCommandEnabled(command));
  }
}

bool MailBackView::CommandEnabled(int command) const {
  return command != kProperties && RecordListView::CommandEnabled(command);
}

int MailBackView::FindRow(const GenericDatabaseItem* record) const {
  for (int row = 0; row < RowCount(); ++row) {
    if (RecordAt(row) == record) return row;
  }
  return -1;
}

int MailBackView::AddRow(AutoMailItem* record) {
  const int row = AddRecordRow(record, FromText(record->USER), false);
  SetCell(row, 1, FromText(record->DOCUNAME));
  SetCellBold(row, 0);
  return row;
}

void MailBackView::Refresh() {
  DeleteAllRows();
  if (!IsConnected()) return;
  GenericDatabaseItemArray list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListAutoResponders(list);
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1483, 0, kStop);
    return;
  }
  ShowRecords(list);
}

void MailBackView::ShowRecords(const GenericDatabaseItemArray& list) {
  DeleteAllRows();
  for (GenericDatabaseItem* item : list) {
    item->AddRef();
    AddRow(static_cast<AutoMailItem*>(item));
  }
  SortRows();
}

bool MailBackView::RunCommand(int command) {
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kDelete: Delete(); break;
    default: return false;
  }
  return true;
}

void MailBackView::Add() {
  DlgAutoMailBack dialog(this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<AutoMailItem> item(new AutoMailItem());
  // Both names go as typed, in lower case; the server judges them.
  item->USER = strdup(dialog.Name().toLower().toLocal8Bit().constData());
  item->DOCUNAME = strdup(dialog.Document().toLower().toLocal8Bit().constData());
  item->FLAG = 0;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->AddAutoResponder(item.Get());
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1447, 0, kStop);
    return;
  }
  AutoMailItem* added = item.Detach();
  AddRow(added);
  SortRows();
  SelectRow(FindRow(added));
}

void MailBackView::Delete() {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  std::vector<SmartRef<AutoMailItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<AutoMailItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  bool refused = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<AutoMailItem>& r : chosen) {
    const int rc = Stub()->DeleteAutoResponder(r->USER ? r->USER : "");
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
