// VHostListView and VMailboxView: virtual hosts and their mailboxes (see the header).
#include "Brondel/views/VHostListView.h"

#include <QMenu>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/CVirtualDomainPropertiesDlg.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/VirtualMailboxProperiesDlg.h"
#include "Brondel/views/CSelectorWnd.h"
#include "VirtualHostService.h"

namespace {

constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;

QString FromText(const char* text) { return text ? QString::fromLocal8Bit(text) : QString(); }

// user@host; a missing part shows as empty.
QString UserAtHost(const char* user, const char* host) {
  if (!user && !host) return QString();
  return FromText(user) + QLatin1Char('@') + FromText(host);
}

char* DupOrNone(const std::string& text) { return text.empty() ? nullptr : strdup(text.c_str()); }
char* DupOrNone(const QString& text) {
  const QByteArray bytes = text.toLocal8Bit();
  return bytes.trimmed().isEmpty() ? nullptr : strdup(bytes.constData());
}

void Replace(char** field, char* value) {
  std::free(*field);
  *field = value;
}

void AddItems(QMenu& menu, std::initializer_list<std::pair<const char*, int>> items, const RecordListView& view) {
  for (const auto& [text, command] : items) {
    QAction* action = menu.addAction(QObject::tr(text));
    action->setData(command);
    action->setEnabled(view.IsCommandEnabled(command));
  }
}

}  // namespace

// ---- hosts --------------------------------------------------------------------------------------

VHostListView::VHostListView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"Virtual Domain", 200, Qt::AlignLeft}, {"Type", 100, Qt::AlignLeft}, {"Forwarding/Rerouting", 210, Qt::AlignLeft}});
}

QString VHostListView::TypeText(int32_t flags) {
  static const char* const kTypes[] = {"regular", "forward", "route", "etrn"};
  const int type = flags & 7;
  // Types without a name of their own show their number.
  return type < 4 ? QString::fromLatin1(kTypes[type]) : QStringLiteral("type %1").arg(type);
}

void VHostListView::FillCommandMenu(QMenu& menu) {
  AddItems(menu, {{"&Add a virtual host\tIns", kAdd}, {"Delete a virtual host", kDelete}, {"Properties", kProperties}},
           *this);
}

void VHostListView::OnFontChanged() {
  SetListFont(font());
  viewport()->update();
}

int VHostListView::FindRow(const GenericDatabaseItem* record) const {
  for (int row = 0; row < RowCount(); ++row) {
    if (RecordAt(row) == record) return row;
  }
  return -1;
}

int VHostListView::AddRow(VirtualHostItem* record) {
  if (m_selector) m_selector->AddChoice(FromText(record->HOSTNAME), record->HOSTTOKEN);
  const int row = AddRecordRow(record, FromText(record->HOSTNAME), false);
  FillRow(row, record);
  SetCellBold(row, 0);
  return row;
}

void VHostListView::FillRow(int row, VirtualHostItem* r) {
  SetCell(row, 1, TypeText(r->FLAGS));
  QString destination;
  if ((r->FLAGS & 7) == 1) destination = UserAtHost(r->FWDUSER, r->FWDHOST);
  if ((r->FLAGS & 7) == 2) destination = FromText(r->FWDHOST);
  SetCell(row, 2, destination);
}

void VHostListView::Refresh() {
  DeleteAllRows();
  if (m_selector) m_selector->ClearChoices();
  if (!IsConnected()) return;
  GenericDatabaseItemArray list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListVirtualHosts(list);
  }
  if (rc != 0) {
    Message(kStrCannotDownload, 0, kStop);
    return;
  }
  ShowRecords(list);
}

void VHostListView::ShowRecords(const GenericDatabaseItemArray& list) {
  DeleteAllRows();
  if (m_selector) m_selector->ClearChoices();
  for (GenericDatabaseItem* item : list) {
    item->AddRef();
    AddRow(static_cast<VirtualHostItem*>(item));
  }
  SortRows();
}

bool VHostListView::RunCommand(int command) {
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties: Properties(); break;
    case kDelete: Delete(); break;
    default: return false;
  }
  return true;
}

void VHostListView::Add() {
  CVirtualDomainPropertiesDlg dialog(true, Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<VirtualHostItem> item(new VirtualHostItem());
  Replace(&item->HOSTNAME, DupOrNone(dialog.Name()));
  item->FLAGS = dialog.Type();
  if (dialog.Type() == 1) {
    Replace(&item->FWDUSER, DupOrNone(dialog.LocalPart()));
    Replace(&item->FWDHOST, DupOrNone(dialog.Host()));
  } else if (dialog.Type() == 2) {
    Replace(&item->FWDHOST, DupOrNone(dialog.Destination()));
  }
  // Names in the form the server keeps them (lower case).
  item->AfterRead();
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->AddVirtualHost(item.Get());
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1447, 0, kStop);
    return;
  }
  VirtualHostItem* added = item.Detach();
  AddRow(added);
  SortRows();
  SelectRow(FindRow(added));
}

void VHostListView::Properties() {
  const int row = FirstSelectedRow();
  auto* record = static_cast<VirtualHostItem*>(RecordAt(row));
  if (!record) return;
  CVirtualDomainPropertiesDlg dialog(false, Ui(), this);
  int type = 0;
  QString destination;
  if (record->FLAGS & 0x1) {
    type = 1;
    destination = UserAtHost(record->FWDUSER, record->FWDHOST);
  } else if (record->FLAGS & 0x2) {
    type = 2;
    destination = FromText(record->FWDHOST);
  }
  dialog.SetValues(FromText(record->HOSTNAME), type, destination);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<VirtualHostItem> before(new VirtualHostItem());
  before->CopyFrom(record);
  record->FLAGS = (record->FLAGS & ~7) | dialog.Type();
  if (dialog.Type() == 1) {
    Replace(&record->FWDUSER, DupOrNone(dialog.LocalPart()));
    Replace(&record->FWDHOST, DupOrNone(dialog.Host()));
  } else if (dialog.Type() == 2) {
    Replace(&record->FWDUSER, nullptr);
    Replace(&record->FWDHOST, DupOrNone(dialog.Destination()));
  } else {
    Replace(&record->FWDUSER, nullptr);
    Replace(&record->FWDHOST, nullptr);
  }
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->UpdateVirtualHost(record);
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    // The row and its record stay what the server holds.
    record->CopyFrom(before.Get());
    Message(1492, 0, kStop);
    return;
  }
  FillRow(row, record);
}

void VHostListView::Delete() {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  std::vector<SmartRef<VirtualHostItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<VirtualHostItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  bool refused = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<VirtualHostItem>& r : chosen) {
    const int rc = Stub()->DeleteVirtualHost(r->HOSTTOKEN);
    if (rc != 0 || Stub()->LastStatus() != 0) {
      refused = true;
      if (rc < 0) break;
      continue;
    }
    if (m_selector) m_selector->RemoveChoice(r->HOSTTOKEN);
    const int row = FindRow(r.Get());
    if (row >= 0) RemoveRow(row);
  }
  if (refused) Message(1469, 0, kStop);
}

// ---- virtual mailboxes --------------------------------------------------------------------------

VMailboxView::VMailboxView(QWidget* parent) : RecordListView(parent) {
  SetColumns({{"mailbox", 200, Qt::AlignLeft}, {"Forwarding", 210, Qt::AlignLeft}});
}

void VMailboxView::FillCommandMenu(QMenu& menu) {
  AddItems(menu, {{"&Add a mailbox\tIns", kAdd}, {"&Delete mailbox(es)\tDel", kDelete}, {"Properites", kProperties}},
           *this);
}

void VMailboxView::ShowHost(int32_t hostToken) {
  m_hostToken = hostToken;
  Refresh();
}

int VMailboxView::FindRow(const GenericDatabaseItem* record) const {
  for (int row = 0; row < RowCount(); ++row) {
    if (RecordAt(row) == record) return row;
  }
  return -1;
}

int VMailboxView::AddRow(VirtualMailboxItem* record) {
  const int row = AddRecordRow(record, FromText(record->USERNAME), false);
  FillRow(row, record);
  SetCellBold(row, 0);
  return row;
}

void VMailboxView::FillRow(int row, VirtualMailboxItem* r) { SetCell(row, 1, UserAtHost(r->FWDUSER, r->FWDHOST)); }

void VMailboxView::Refresh() {
  DeleteAllRows();
  if (!IsConnected()) return;
  GenericDatabaseItemArray list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListVirtualMailboxes(m_hostToken, list);
  }
  if (rc != 0) {
    Message(kStrCannotDownload, 0, kStop);
    return;
  }
  ShowRecords(list);
}

void VMailboxView::ShowRecords(const GenericDatabaseItemArray& list) {
  DeleteAllRows();
  for (GenericDatabaseItem* item : list) {
    item->AddRef();
    AddRow(static_cast<VirtualMailboxItem*>(item));
  }
  SortRows();
}

bool VMailboxView::RunCommand(int command) {
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kProperties: Properties(); break;
    case kDelete: Delete(); break;
    default: return false;
  }
  return true;
}

void VMailboxView::Add() {
  VirtualMailboxProperiesDlg dialog(false, Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<VirtualMailboxItem> item(new VirtualMailboxItem());
  item->HOSTTOKEN = m_hostToken;
  item->FLAGS = 0;
  Replace(&item->USERNAME, DupOrNone(dialog.Name()));
  Replace(&item->FWDUSER, DupOrNone(dialog.LocalPart()));
  Replace(&item->FWDHOST, DupOrNone(dialog.Host()));
  item->AfterRead();
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->AddVirtualMailbox(item.Get());
  }
  if (rc != 0 || Stub()->LastStatus() != 0) {
    Message(1447, 0, kStop);
    return;
  }
  VirtualMailboxItem* added = item.Detach();
  AddRow(added);
  SortRows();
  SelectRow(FindRow(added));
}

void VMailboxView::Properties() {
  int row = -1;
  for (int r : SelectedRows()) {
    if (RecordAt(r)) {
      row = r;
      break;
    }
  }
  auto* record = static_cast<VirtualMailboxItem*>(RecordAt(row));
  if (!record) return;
  VirtualMailboxProperiesDlg dialog(true, Ui(), this);
  dialog.SetValues(FromText(record->USERNAME), UserAtHost(record->FWDUSER, record->FWDHOST));
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  SmartRef<VirtualMailboxItem> before(new VirtualMailboxItem());
  before->CopyFrom(record);
  Replace(&record->FWDUSER, DupOrNone(dialog.LocalPart()));
  Replace(&record->FWDHOST, DupOrNone(dialog.Host()));
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->UpdateVirtualMailbox(record);
  }
  const bool failed = rc != 0 || Stub()->LastStatus() != 0;
  // The row shows what the server holds: the old forward address when it refused the change.
  if (failed) record->CopyFrom(before.Get());
  FillRow(row, record);
  if (failed) Message(1492, 0, kStop);
}

void VMailboxView::Delete() {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  std::vector<SmartRef<VirtualMailboxItem>> chosen;
  for (int row : SelectedRows()) {
    if (auto* r = static_cast<VirtualMailboxItem*>(RecordAt(row))) {
      r->AddRef();
      chosen.emplace_back(r);
    }
  }
  bool refused = false;
  ScopedWait wait(Record()->Feedback());
  for (const SmartRef<VirtualMailboxItem>& r : chosen) {
    const int rc = Stub()->DeleteVirtualMailbox(r.Get());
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
