// MailBackView: auto-responders (see the header).
#include "Brondel/views/MailBackView.h"

#include <QMenu>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAutoMailBack.h"
#include "MailServiceItems.h"

MailBackView::MailBackView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Name", 90, Qt::AlignLeft, true}, {"Respoding Document", 100, Qt::AlignLeft}});
}

void MailBackView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(menu, {{"&Add a responder\tIns", kAdd}, {"&Delete selected auto-responders\tDel", kDelete}});
}

bool MailBackView::CommandEnabled(int command) const {
  // There is no Properties command for auto-responders, so kProperties is always disabled.
  return command != kProperties && RecordListView::CommandEnabled(command);
}

int MailBackView::ListRecords(GenericDatabaseItemArray& list) { return Stub()->ListAutoResponders(list); }

void MailBackView::FillRow(int row, GenericDatabaseItem& record) {
  auto& r = static_cast<AutoMailItem&>(record);
  SetCell(row, 0, FieldText(r.USER));
  SetCell(row, 1, FieldText(r.DOCUNAME));
}

bool MailBackView::RunCommand(int command) {
  // While disconnected, every command counts as handled but does nothing.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kDelete:
      DeleteSelected<AutoMailItem>(
          [this](AutoMailItem& r) { return Stub()->DeleteAutoResponder(r.USER ? r.USER : ""); });
      break;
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
  // strdup gives the item its own heap copies. The document name is lower-cased like the responder
  // name, so "Welcome" is sent as "welcome".
  item->DOCUNAME = strdup(dialog.Document().toLower().toLocal8Bit().constData());
  // A new responder is sent with no flag bits set.
  item->FLAG = 0;
  AddRecord(
      item, [&] { return Stub()->AddAutoResponder(item.Get()); }, 1447);
}
