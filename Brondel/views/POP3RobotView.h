// POP3RobotView: the remote POP3 accounts the site's robot collects mail from (login name, enabled,
// POP3 server, the local address that receives the mail). Adds and deletes accounts, enables and
// disables them, changes their password or forwarding address and the robot's retrieving interval.
// Rows hold text only (and the account's flags); an account is named by its login name and server.
// The rows show what the server holds: a refused change leaves its row as it was.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "Brondel/views/RecordListView.h"
#include "POP3AgentItem.h"

class POP3RobotView : public RecordListView {
  Q_OBJECT
 public:
  enum : int {
    kPassword = 1577,
    kForwarding = 1564,
    kInterval = 1528,
    kEnable = 1551,
    kDisable = 1548,
  };
  enum Column : int { kLogin = 0, kEnabled = 1, kHost = 2, kForwardTo = 3 };

  explicit POP3RobotView(QWidget* parent = nullptr);

  void FillCommandMenu(QMenu& menu) override;
  void Refresh() override;
  // Shows the accounts in place of the rows.
  void ShowAccounts(const POP3AgentList& list);
  // The account's FLAG value kept with a row.
  int32_t RowFlags(int row) const;
  // "user@host"; empty for an empty address.
  static QString AddressText(const EMailAddr& address);

 protected:
  bool RunCommand(int command) override;
  bool CommandEnabled(int command) const override;

 private:
  struct Account {
    std::string user, host;
  };
  int AddRow(const POP3AgentItem& account);
  void SetRowFlags(int row, int32_t flags);
  Account AccountOf(int row) const;
  int FindRow(const Account& account) const;
  std::vector<Account> SelectedAccounts() const;
  // Sends send for each account in turn under the wait cursor; done gets the row of each account the
  // server changed. A refusal leaves its row alone, a dropped link ends the loop; any failure shows
  // failureTextId once at the end.
  void ForEachAccount(const std::vector<Account>& accounts, const std::function<int(const Account&)>& send,
                      const std::function<void(int row)>& done, int failureTextId);
  void Add();
  void Delete();
  void SetEnabled(bool enable);
  void ChangePassword();
  void ChangeForwarding();
};
