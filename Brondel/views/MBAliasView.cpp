// MBAliasView: mailbox aliases (see the header).
#include "Brondel/views/MBAliasView.h"

#include <QMenu>
#include <cstdlib>
#include <cstring>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogAddMailBoxAlias.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "MailServiceItems.h"

MBAliasView::MBAliasView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Alias", 100, Qt::AlignLeft, true},
              {"Forward To", 180, Qt::AlignLeft},
              {"Comments", 190, Qt::AlignLeft}});
}

QString MBAliasView::ForwardText(const char* user, const char* host) {
  if (!user || !*user) return QString();
  if (!host || !*host) return FieldText(user);
  return FieldText(user) + QLatin1Char('@') + FieldText(host);
}

void MBAliasView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(
      menu,
      {{"&Add an alias\tIns", kAdd}, {"&Delete aliases\tDel", kDelete}, {"Properties", kAliasProperties}});
}

bool MBAliasView::CommandEnabled(int command) const {
  // The menu's Properties item is enabled exactly when the base class would enable kProperties.
  return RecordListView::CommandEnabled(command == kAliasProperties ? int(kProperties) : command);
}

int MBAliasView::ListRecords(GenericDatabaseItemArray& list) { return Stub()->ListMailboxAliases(list); }

void MBAliasView::FillRow(int row, GenericDatabaseItem& record) {
  auto& r = static_cast<MboxAliasItem&>(record);
  SetCell(row, 0, FieldText(r.USER));
  SetCell(row, 1, ForwardText(r.FWDUSER, r.FWDHOST));
  SetCell(row, 2, FieldText(r.FULLNAME));
}

bool MBAliasView::RunCommand(int command) {
  // While disconnected, every command counts as handled but does nothing.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties:
    case kAliasProperties: Properties(); break;
    case kDelete:
      DeleteSelected<MboxAliasItem>(
          [this](MboxAliasItem& r) { return Stub()->DeleteMailboxAlias(r.USER ? r.USER : ""); });
      break;
    default: return false;
  }
  return true;
}

void MBAliasView::Add() {
  DialogAddMailBoxAlias dialog(false, Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<MboxAliasItem> item(new MboxAliasItem());
  SetField(&item->USER, dialog.Alias());
  SetField(&item->FULLNAME, dialog.Comment());
  // The c_str pointers come from the std::string temporaries that ForwardUser and ForwardHost
  // return; they stay valid until SetForward returns.
  item->SetForward(dialog.ForwardUser().c_str(), dialog.ForwardHost().c_str());
  // The names as the server keeps them (lower case).
  item->AfterRead();
  AddRecord(
      item, [&] { return Stub()->AddMailboxAlias(item.Get()); }, 1447);
}

void MBAliasView::Properties() {
  const std::vector<SmartRef<MboxAliasItem>> chosen = SelectedRecords<MboxAliasItem>();
  if (chosen.empty()) return;
  // The dialog is prefilled with the first selected alias's destination and comment even when
  // several are chosen; only the name field shows "selected items" instead.
  MboxAliasItem* first = chosen.front().Get();
  DialogAddMailBoxAlias dialog(true, Ui(), this);
  dialog.SetValues(chosen.size() == 1 ? FieldText(first->USER) : tr("selected items"),
                   ForwardText(first->FWDUSER, first->FWDHOST), FieldText(first->FULLNAME));
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  UpdateRecords<MboxAliasItem>(
      chosen,
      [&](MboxAliasItem& r) {
        // Every chosen alias gets the same destination and comment; its USER name stays as it is.
        r.SetForward(dialog.ForwardUser().c_str(), dialog.ForwardHost().c_str());
        SetField(&r.FULLNAME, dialog.Comment());
      },
      [this](MboxAliasItem& r) { return Stub()->UpdateMailboxAlias(&r); });
}
