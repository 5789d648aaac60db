// POP3RobotView: the POP3 robot accounts (see the header).
#include "Brondel/views/POP3RobotView.h"

#include <QMenu>
#include <QPainter>
#include <cstring>
#include <functional>

#include "Brondel/app/ConsoleUi.h"
#include "Brondel/client/ConsoleStrings.h"
#include "Brondel/client/ControlRecord.h"
#include "Brondel/dialogs/DialogPOP3RobotOption.h"
#include "Brondel/dialogs/DialogRunner.h"
#include "Brondel/dialogs/DlgAddPOP3Robot.h"
#include "Brondel/dialogs/DlgAskForward.h"
#include "Brondel/dialogs/DlgAskNewPassword.h"

namespace {

// Icon and button values passed to Message: kStop for every failure report, kYesNo for the delete
// question.
constexpr int kStop = QMessageBox::Critical;
constexpr int kYesNo = QMessageBox::Yes | QMessageBox::No;
// The account's FLAG value is kept on the login cell under this role, one above the role where
// RecordListView keeps a record pointer, which these rows leave null.
constexpr int kFlagRole = Qt::UserRole + 2;
// String ids of the failure messages shown through Message and ForEachAccount.
constexpr int kStrCannotAddRobot = 1455;
constexpr int kStrCannotChangeState = 1458;
constexpr int kStrCannotDeleteUsers = 1469;
constexpr int kStrCannotDownloadFromServer = 1487;
constexpr int kStrCannotChangeForwarding = 1491;

// The icons of the Enable column: 0 disabled (a red cross), 1 enabled (a green tick).
QIcon StateIcon(bool enabled) {
  // Each icon is drawn on a transparent 32x32 pixmap. The constructor registers false at index 0
  // and true at index 1, so the cell texts "0" and "1" written by SetRowFlags pick the cross and
  // the tick.
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  if (enabled) {
    p.setPen(QPen(QColor(30, 150, 40), 4));
    p.drawLine(6, 17, 13, 24);
    p.drawLine(13, 24, 26, 8);
  } else {
    p.setPen(QPen(QColor(200, 30, 30), 4));
    p.drawLine(8, 8, 24, 24);
    p.drawLine(24, 8, 8, 24);
  }
  return QIcon(pixmap);
}

// Decodes with the same local 8-bit encoding that AccountOf uses to read cells back, which FindRow
// relies on to match accounts by their text.
QString FromText(const std::string& text) { return QString::fromLocal8Bit(text.c_str()); }

// Overwrites a secret's bytes before they are released.
void Wipe(QByteArray& bytes) {
  // explicit_bzero is used because, unlike memset, its write is not removed by the optimiser when
  // the buffer is not read again.
  if (!bytes.isEmpty()) explicit_bzero(bytes.data(), size_t(bytes.size()));
}

}  // namespace

POP3RobotView::POP3RobotView(QWidget* parent) : RecordListView(parent) {
  // The column order must match the Column enum (kLogin 0 to kForwardTo 3), because cells are
  // addressed by those numbers.
  SetColumns({{"Login Name", 70, Qt::AlignLeft},
              {"Enable", 70, Qt::AlignLeft},
              {"POP3 Host", 150, Qt::AlignLeft},
              {"Forward To", 170, Qt::AlignLeft}});
  SetColumnKind(kEnabled, kIcon);
  SetIconCount(2);
  SetIcon(0, StateIcon(false));
  SetIcon(1, StateIcon(true));
}

QString POP3RobotView::AddressText(const EMailAddr& address) {
  // An empty address gives an empty cell instead of whatever ToString would produce for it.
  return address.IsEmpty() ? QString() : QString::fromLocal8Bit(address.ToString().c_str());
}

void POP3RobotView::FillCommandMenu(QMenu& menu) {
  AddMenuItems(menu, {{"&Add a robot\tIns", kAdd},
                      {"&Delete robots\tDel", kDelete},
                      {"Change &password", kPassword},
                      {"Change &forwarding", kForwarding},
                      {"Change &retrieving interval", kInterval},
                      {"&Enable", kEnable},
                      {"D&isable", kDisable}});
}

// kProperties is not listed, so it falls to false and a double-click, which the base turns into
// kProperties, does nothing in this view.
bool POP3RobotView::CommandEnabled(int command) const {
  switch (command) {
    case kAdd:
    // Add and the interval need only a connection; the other commands act on selected rows.
    case kInterval: return IsConnected();
    case kDelete:
    case kPassword:
    case kForwarding:
    case kEnable:
    case kDisable: return IsConnected() && FirstSelectedRow() >= 0;
    default: return false;
  }
}

int32_t POP3RobotView::RowFlags(int row) const {
  const QStandardItem* item = m_model.item(row, kLogin);
  // A missing row reads as 0, which SetRowFlags would show as enabled.
  return item ? item->data(kFlagRole).toInt() : 0;
}

void POP3RobotView::SetRowFlags(int row, int32_t flags) {
  if (QStandardItem* item = m_model.item(row, kLogin)) item->setData(flags, kFlagRole);
  // Only the kDisabled bit picks the icon. Other bits are stored but not shown; flags 0 shows "1",
  // the tick.
  SetCell(row, kEnabled, (flags & POP3AgentItem::kDisabled) ? QStringLiteral("0") : QStringLiteral("1"));
}

int POP3RobotView::AddRow(const POP3AgentItem& account) {
  // No record pointer is passed: these rows hold text only, so the base's release on removal finds
  // nothing to release. No sort here, so all cells are filled before a caller sorts.
  const int row = AddRecordRow(nullptr, FromText(account.user), false);
  SetCell(row, kHost, FromText(account.host));
  SetCell(row, kForwardTo, AddressText(account.forward));
  SetRowFlags(row, account.flag);
  // These rows skip InsertRow, so the login column's bold is set here.
  SetCellBold(row, kLogin);
  return row;
}

POP3RobotView::Account POP3RobotView::AccountOf(int row) const {
  return {Cell(row, kLogin).toLocal8Bit().toStdString(), Cell(row, kHost).toLocal8Bit().toStdString()};
}

int POP3RobotView::FindRow(const Account& account) const {
  // Linear scan for the first row with both the same login and the same host; the same login on
  // another host is a different account.
  for (int row = 0; row < RowCount(); ++row) {
    const Account a = AccountOf(row);
    if (a.user == account.user && a.host == account.host) return row;
  }
  return -1;
}

std::vector<POP3RobotView::Account> POP3RobotView::SelectedAccounts() const {
  std::vector<Account> accounts;
  for (int row : SelectedRows()) accounts.push_back(AccountOf(row));
  return accounts;
}

void POP3RobotView::Refresh() {
  DeleteAllRows();
  // The rows are cleared before the connection check, so a disconnected view is empty.
  if (!IsConnected()) return;
  POP3AgentList list;
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    rc = Stub()->ListPOP3Robots(list);
  }
  // Succeeded also needs the server's last status to be 0, not only rc 0.
  if (!Succeeded(rc)) {
    Message(kStrCannotDownloadFromServer, 0, kStop);
    return;
  }
  ShowAccounts(list);
}

void POP3RobotView::ShowAccounts(const POP3AgentList& list) {
  // The rows are cleared again because ShowAccounts can be called directly with a list fetched
  // elsewhere.
  DeleteAllRows();
  for (const SmartRef<POP3AgentItem>& item : list) AddRow(*item);
  // AddRow does not sort, so the rows are sorted once at the end.
  SortRows();
}

bool POP3RobotView::RunCommand(int command) {
  // When disconnected, the command is reported as handled and nothing is sent to the server.
  if (!IsConnected()) return true;
  switch (command) {
    case kAdd: Add(); break;
    case kDelete: Delete(); break;
    case kPassword: ChangePassword(); break;
    case kForwarding: ChangeForwarding(); break;
    // The retrieving interval belongs to the robot as a whole, so it needs no selected row.
    case kInterval: DialogPOP3RobotOption::EditSettings(*Record(), Ui(), this); break;
    case kEnable: SetEnabled(true); break;
    case kDisable: SetEnabled(false); break;
    default: return false;
  }
  return true;
}

void POP3RobotView::Add() {
  DlgAddPOP3Robot dialog(Ui(), this);
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  POP3AgentItem account;
  // A new account starts enabled, with no kDisabled bit.
  account.flag = 0;
  account.forward = dialog.TransferTo();
  // The server's form of the name: the host in lower case, the login name as typed.
  account.SetAccount(dialog.Server().toLocal8Bit().constData(), dialog.User().toLocal8Bit().constData());
  // The password is kept in a local byte array so it can be wiped right after it is handed to
  // SetPassword.
  QByteArray password = dialog.Password().toLocal8Bit();
  account.SetPassword(password.constData());
  Wipe(password);
  int rc;
  {
    ScopedWait wait(Record()->Feedback());
    // The fields are sent as SetAccount shaped them, so the row added below and the later FindRow
    // use exactly what was sent.
    rc = Stub()->AddPOP3Robot(account.flag, account.forward, account.user.c_str(), account.host.c_str(),
                              account.password.c_str());
  }
  // The password is dropped from the account whether or not the server took it.
  account.SetPassword(nullptr);
  if (!Succeeded(rc)) {
    Message(kStrCannotAddRobot, 0, kStop);
    return;
  }
  // A row is added only after success, so the rows keep showing what the server holds.
  AddRow(account);
  SortRows();
  // After the sort, AddRow's row number is stale, so the row is found again by login and host.
  SelectRow(FindRow({account.user, account.host}));
}

void POP3RobotView::ForEachAccount(const std::vector<Account>& accounts,
                                   const std::function<int(const Account&)>& send,
                                   const std::function<void(int row)>& done, int failureTextId) {
  bool failed = false;
  {
    ScopedWait wait(Record()->Feedback());
    for (const Account& a : accounts) {
      const int rc = send(a);
      if (!Succeeded(rc)) {
        // The row stays as it is: the server still holds what it showed.
        failed = true;
        // A negative rc is a dropped link, and the remaining accounts are not sent. A refusal only
        // marks the failure and goes on to the next account.
        if (rc < 0) break;
        continue;
      }
      // The row is looked up by name after each success instead of being kept as an index, because
      // done may remove rows (Delete) and shift the others.
      const int row = FindRow(a);
      if (row >= 0) done(row);
    }
  }
  // One message covers all failures, shown after the wait cursor is gone.
  if (failed) Message(failureTextId, 0, kStop);
}

void POP3RobotView::Delete() {
  if (Message(kStrDeleteQuestion, kStrAppCaption, QMessageBox::Question, kYesNo) != QMessageBox::Yes) return;
  ForEachAccount(
      SelectedAccounts(),
      [this](const Account& a) { return Stub()->DeletePOP3Robot(a.user.c_str(), a.host.c_str()); },
      [this](int row) { RemoveRow(row); }, kStrCannotDeleteUsers);
}

void POP3RobotView::SetEnabled(bool enable) {
  // value is the new setting of the kDisabled bit: 0 to enable, kDisabled to disable.
  const int32_t value = enable ? 0 : POP3AgentItem::kDisabled;
  ForEachAccount(
      SelectedAccounts(),
      [this, value](const Account& a) {
        return Stub()->SetPOP3RobotFlags(a.user.c_str(), a.host.c_str(), POP3AgentItem::kDisabled, value);
      },
      [this, value](int row) { SetRowFlags(row, (RowFlags(row) & ~POP3AgentItem::kDisabled) | value); },
      kStrCannotChangeState);
}

void POP3RobotView::ChangePassword() {
  // One dialog per selected account, titled user@host. A Cancel skips only that account.
  for (const Account& a : SelectedAccounts()) {
    DlgAskNewPassword dialog(Ui(), this);
    dialog.SetUserName(FromText(a.user) + QLatin1Char('@') + FromText(a.host));
    if (DialogRunner::Exec(dialog) != QDialog::Accepted) continue;
    // Confirmed without typing: the stored password stays as it is.
    if (!dialog.Edited()) continue;
    QByteArray password = dialog.Password().toLocal8Bit();
    int rc;
    {
      ScopedWait wait(Record()->Feedback());
      rc = Stub()->SetPOP3RobotPassword(a.user.c_str(), a.host.c_str(), password.constData());
    }
    // The password is wiped whether or not the server took it.
    Wipe(password);
    if (!Succeeded(rc)) {
      Message(kStrCannotChangePassword, 0, kStop);
      // Each refusal shows its own message and the loop goes on. A negative rc (dropped link) also
      // stops asking for the remaining accounts.
      if (rc < 0) break;
    }
  }
}

void POP3RobotView::ChangeForwarding() {
  const std::vector<Account> chosen = SelectedAccounts();
  // With no selection, no dialog is opened.
  if (chosen.empty()) return;
  DlgAskForward dialog(Ui(), this);
  dialog.SetCopyAllowed(false);
  dialog.SetForwardOnly(true);
  // One address is asked once and sent to every chosen account.
  if (DialogRunner::Exec(dialog) != QDialog::Accepted) return;
  const EMailAddr forward = dialog.Address();
  ForEachAccount(
      chosen,
      [this, &forward](const Account& a) {
        // forward is captured by reference. It stays alive because ForEachAccount runs every call
        // before this method returns.
        return Stub()->SetPOP3RobotForwarding(a.user.c_str(), a.host.c_str(), forward);
      },
      [this, &forward](int row) { SetCell(row, kForwardTo, AddressText(forward)); },
      kStrCannotChangeForwarding);
}
