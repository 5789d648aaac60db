// Delivery status codes: what local delivery (VirtualAgent::DeliverIfLocal and DeliverLocally), the
// mail services and the relay step report for one outbound job, and what the delivery session acts on.
#pragma once

namespace Delivery {
enum Status : int {
  kNotLocal = 0,           // not a local address: go on with the relay step
  kDeliveredLocally = 1,   // put into a local mailbox, or taken by a mail service
  kNotAllowed = 2,         // refused: no such mailbox and no postmaster to take it
  kQueued = 3,             // queued for the dial-up upstream
  kForwarded = 4,          // the recipient was redirected: route the job again
  kRelay = 5,              // to be relayed through the smart host
  kDeliveredRemotely = 6,  // accepted by a remote server
  kTemporaryFailure = 7,   // try again later
  kMailboxError = 8,       // the mailbox refused the message
  kPermanentFailure = 9,   // failed for good
  kWaitsTurn = 10,         // nothing was done: pending again shortly, no try counted (a module's turn)
  kSiteSettingFailure = 11,  // the site's own setting failed (the smart host refused its login): pending
                             // again after one retry interval, no try counted, never a notice
};
}  // namespace Delivery
