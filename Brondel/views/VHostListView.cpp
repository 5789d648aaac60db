// VHostListView and VMailboxView: virtual hosts and their mailboxes (see the header).
#include "Brondel/views/VHostListView.h"

#include <QMenu>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/VirtualMailboxPropertiesDlg.h"
#include "Brondel/views/CSelectorWnd.h"
#include "VirtualHostService.h"

namespace {

// user@host; a missing part shows as empty.
QString UserAtHost(const char* user, const char* host) {
  // Both parts missing gives an empty string rather than a bare "@". One missing part still shows
  // the "@", for example "@example.org".
  if (!user && !host) return QString();
  return RecordListView::FieldText(user) + QLatin1Char('@') + RecordListView::FieldText(host);
}

}  // namespace

// ---- hosts --------------------------------------------------------------------------------------

VHostListView::VHostListView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Virtual Domain", 200, Qt::AlignLeft, true},
              {"Type", 100, Qt::AlignLeft},
              {"Forwarding/Rerouting", 210, Qt::AlignLeft}});
}

// Only the low three bits give the type: flags 0x12 gives 2, which is "route", and 5 gives "type
// 5".
QString VHostListView::TypeText(int32_t flags) {
  static const char* const kTypes[] = {"regular", "forward", "route", "etrn"};
  const int type = flags & 7;
  // Types without a name of their own show their number.
  return type < 4 ? QString::fromLatin1(kTypes[type]) : QStringLiteral("type %1").arg(type);
}

void VHostListView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(
      menu,
      {{"&Add a virtual host\tIns", kAdd}, {"Delete a virtual host", kDelete}, {"Properties", kProperties}});
}

void VHostListView::OnFontChanged() {
  SetListFont(font());
  viewport()->update();
}

int VHostListView::ListRecords(GenericDatabaseItemArray& list) { return Stub()->ListVirtualHosts(list); }

int VHostListView::InsertRow(GenericDatabaseItem* record) {
  auto* host = static_cast<VirtualHostItem*>(record);
  // Each host loaded also becomes a selector choice, named by its host name and carrying its token
  // as data.
  if (m_selector) m_selector->AddChoice(FieldText(host->HOSTNAME), host->HOSTTOKEN);
  return RecordListView::InsertRow(record);
}

void VHostListView::ClearRows() {
  // The choices are cleared with the rows, so a reload does not add each host a second time.
  RecordListView::ClearRows();
  if (m_selector) m_selector->ClearChoices();
}

void VHostListView::RecordDeleted(GenericDatabaseItem& record) {
  // The choice is removed by token, in step with the row.
  if (m_selector) m_selector->RemoveChoice(static_cast<VirtualHostItem&>(record).HOSTTOKEN);
  RecordListView::RecordDeleted(record);
}

void VHostListView::FillRow(int row, GenericDatabaseItem& record) {
  auto& r = static_cast<VirtualHostItem&>(record);
  SetCell(row, 0, FieldText(r.HOSTNAME));
  SetCell(row, 1, TypeText(r.FLAGS));
  QString destination;
  // Only forward (1) and route (2) hosts have a destination. Every other type leaves the column
  // blank.
  if ((r.FLAGS & 7) == 1) destination = UserAtHost(r.FWDUSER, r.FWDHOST);
  if ((r.FLAGS & 7) == 2) destination = FieldText(r.FWDHOST);
  SetCell(row, 2, destination);
}

bool VHostListView::RunCommand(int command) {
  // Without a connection a command counts as handled and does nothing. An unknown command returns
  // false so the caller can handle it.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties: Properties(); break;
    case kDelete:
      DeleteSelected<VirtualHostItem>(
          [this](VirtualHostItem& r) { return Stub()->DeleteVirtualHost(r.HOSTTOKEN); });
      break;
    default: return false;
  }
  return true;
}

void VHostListView::Add() {
  CVirtualDomainPropertiesDlg dialog(true, Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  SetField(&item->HOSTNAME, dialog.Name());
  item->FLAGS = dialog.Type();
  // Only the fields the chosen type uses are set, and the others stay empty.
  if (dialog.Type() == 1) {
    SetField(&item->FWDUSER, dialog.LocalPart());
    SetField(&item->FWDHOST, dialog.Host());
  } else if (dialog.Type() == 2) {
    SetField(&item->FWDHOST, dialog.Destination());
  }
  // Names in the form the server keeps them (lower case).
  item->AfterRead();
  AddRecord(
      item, [&] { return Stub()->AddVirtualHost(item.Get()); }, 1447);
}

void VHostListView::Properties() {
  // Only the first selected host is edited, even when several rows are selected.
  const std::vector<SmartRef<VirtualHostItem>> chosen = SelectedRecords<VirtualHostItem>();
  if (chosen.empty()) return;
  VirtualHostItem* record = chosen.front().Get();
  CVirtualDomainPropertiesDlg dialog(false, Ui(), this);
  int type = 0;
  QString destination;
  // The type is read bit by bit with 0x1 tested first, so flags 3 open the dialog as type 1.
  if (record->FLAGS & 0x1) {
    type = 1;
    destination = UserAtHost(record->FWDUSER, record->FWDHOST);
  } else if (record->FLAGS & 0x2) {
    type = 2;
    destination = FieldText(record->FWDHOST);
  }
  dialog.SetValues(FieldText(record->HOSTNAME), type, destination);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  UpdateRecords<VirtualHostItem>(
      {chosen.front()},
      [&](VirtualHostItem& r) {
        // Bits above the low three are kept: FLAGS 0x12 edited to type 1 becomes 0x11.
        r.FLAGS = (r.FLAGS & ~7) | dialog.Type();
        if (dialog.Type() == 1) {
          SetField(&r.FWDUSER, dialog.LocalPart());
          SetField(&r.FWDHOST, dialog.Host());
        } else if (dialog.Type() == 2) {
          // Forwarding fields the new type does not use are cleared, so no stale destination stays
          // on the server.
          SetField(&r.FWDUSER, QString());
          SetField(&r.FWDHOST, dialog.Destination());
        } else {
          SetField(&r.FWDUSER, QString());
          SetField(&r.FWDHOST, QString());
        }
      },
      [this](VirtualHostItem& r) { return Stub()->UpdateVirtualHost(&r); });
}

// ---- virtual mailboxes --------------------------------------------------------------------------

VMailboxView::VMailboxView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"mailbox", 200, Qt::AlignLeft, true}, {"Forwarding", 210, Qt::AlignLeft}});
}

void VMailboxView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(
      menu,
      {{"&Add a mailbox\tIns", kAdd}, {"&Delete mailbox(es)\tDel", kDelete}, {"Properites", kProperties}});
}

void VMailboxView::ShowHost(int32_t hostToken) {
  // The token is stored before the refresh because ListRecords reads it.
  m_hostToken = hostToken;
  Refresh();
}

void VMailboxView::Refresh() {
  // Without a chosen host there is nothing to list.
  if (m_hostToken == -1) {
    ClearRows();
    return;
  }
  RecordListView::Refresh();
}

int VMailboxView::ListRecords(GenericDatabaseItemArray& list) {
  return Stub()->ListVirtualMailboxes(m_hostToken, list);
}

void VMailboxView::FillRow(int row, GenericDatabaseItem& record) {
  auto& r = static_cast<VirtualMailboxItem&>(record);
  SetCell(row, 0, FieldText(r.USERNAME));
  SetCell(row, 1, UserAtHost(r.FWDUSER, r.FWDHOST));
}

bool VMailboxView::RunCommand(int command) {
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties: Properties(); break;
    case kDelete:
      DeleteSelected<VirtualMailboxItem>(
          [this](VirtualMailboxItem& r) { return Stub()->DeleteVirtualMailbox(&r); });
      break;
    default: return false;
  }
  return true;
}

void VMailboxView::Add() {
  VirtualMailboxProperiesDlg dialog(false, Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  // A new mailbox always belongs to the host currently shown, taken from m_hostToken.
  item->HOSTTOKEN = m_hostToken;
  item->FLAGS = 0;
  SetField(&item->USERNAME, dialog.Name());
  SetField(&item->FWDUSER, dialog.LocalPart());
  SetField(&item->FWDHOST, dialog.Host());
  item->AfterRead();
  AddRecord(
      item, [&] { return Stub()->AddVirtualMailbox(item.Get()); }, 1447);
}

void VMailboxView::Properties() {
  const std::vector<SmartRef<VirtualMailboxItem>> chosen = SelectedRecords<VirtualMailboxItem>();
  if (chosen.empty()) return;
  VirtualMailboxItem* record = chosen.front().Get();
  VirtualMailboxProperiesDlg dialog(true, Ui(), this);
  // The dialog shows the name, but only the forwarding user and host are written back, so the
  // mailbox name is never changed here.
  dialog.SetValues(FieldText(record->USERNAME), UserAtHost(record->FWDUSER, record->FWDHOST));
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  UpdateRecords<VirtualMailboxItem>(
      {chosen.front()},
      [&](VirtualMailboxItem& r) {
        SetField(&r.FWDUSER, dialog.LocalPart());
        SetField(&r.FWDHOST, dialog.Host());
      },
      [this](VirtualMailboxItem& r) { return Stub()->UpdateVirtualMailbox(&r); });
}
