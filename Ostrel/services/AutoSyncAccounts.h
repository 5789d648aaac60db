// AutoSyncAccounts: keeps mailboxes in step with the machine's accounts, one pass per trigger.
// Stand-in until the account synchroniser is built: it starts no thread and a trigger does nothing.
#pragma once
#include "Ostrel/services/ServiceThread.h"

class AutoSyncAccounts : public ServiceThread {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  explicit AutoSyncAccounts(VirtualAgent& site) : ServiceThread(site, true) {}

  int StartService() override { return 0; }
  // Asks for a synchronisation pass.
  virtual void Trigger() { Wake(); }
};
