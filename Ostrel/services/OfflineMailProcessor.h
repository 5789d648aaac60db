// OfflineMailProcessor: the background scanner of messages held for scanning. Stand-in until the
// scanner and the content filter are built: it starts no thread and passes every held message at
// once, as the content filter's stand-in accepts every message, so held mail is delivered and never
// stays held for a scan that cannot run.
#pragma once
#include "MessageId.h"
#include "Ostrel/services/ServiceThread.h"

class OfflineMailProcessor : public ServiceThread {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  explicit OfflineMailProcessor(VirtualAgent& site) : ServiceThread(site, true) {}

  int StartService() override { return 0; }
  // Takes the messages held for scanning back from the archive (also those a stopped scan had taken)
  // and passes them. 0, or -1 when a table failed (the rest stays held for the next start).
  virtual int ReloadHeldMessages();
  // Takes a stored message held for scanning (CHECK 'B' or 'C') and passes it.
  virtual void Enqueue(const MessageId& id, char check);

 private:
  // The passed scan: CHECK 'H', every job of the message released for delivery, CHECK 'A', and a
  // wake of the sender.
  int Pass(const MessageId& id);
};
