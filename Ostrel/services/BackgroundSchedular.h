// BackgroundSchedular: the site's periodic jobs (free-space check, expiry of old mail, account
// synchronisation). Stand-in until the scheduler is built: it starts no thread, so none of the jobs
// runs, and a trigger does nothing.
#pragma once
#include "Ostrel/services/ServiceThread.h"

class BackgroundSchedular : public ServiceThread {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  explicit BackgroundSchedular(VirtualAgent& site) : ServiceThread(site, true) {}

  int StartService() override { return 0; }
  // Asks for an account synchronisation at the next wake.
  virtual void TriggerAccountSync() { Wake(); }
};
