// AutoSyncAccounts: keeps mailboxes in step with the machine's accounts. Stand-in until the account
// synchroniser is built: it runs no thread.
#pragma once

class AutoSyncAccounts {
 public:
  AutoSyncAccounts() = default;
  virtual ~AutoSyncAccounts() = default;
  AutoSyncAccounts(const AutoSyncAccounts&) = delete;
  AutoSyncAccounts& operator=(const AutoSyncAccounts&) = delete;

  virtual int Start() { return 0; }
  virtual void Stop() {}
};
