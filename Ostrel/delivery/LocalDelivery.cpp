// Local delivery of one outbound job over the site's LocalDeliverySite.
#include "Ostrel/delivery/LocalDelivery.h"

#include <strings.h>

#include <functional>

#include "EMailAddr.h"
#include "MailEnvelope.h"
#include "POBox.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "UserBase.h"
#include "Ostrel/delivery/JobRounds.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace LocalDelivery {

using namespace Delivery;

bool IsPostmasterName(const char* name) {
  return name && (strcasecmp(name, "MAILER-DAEMON") == 0 || strcasecmp(name, "postmaster") == 0);
}

namespace {

// Aliases followed at most this far (a circle of aliases ends there).
constexpr int kMaxAliasHops = 20;

// True when mail to the address lands in the site's mailbox `name`: the address names it on one of
// the site's own domains (not a virtual host), directly or through aliases.
bool ReachesMailbox(LocalDeliverySite& site, const EMailAddr& address, const std::string& name) {
  EMailAddr at(address);
  for (int hop = 0; hop <= kMaxAliasHops; ++hop) {
    int32_t token = 0;
    if (site.ClassifyHost(at.Host(), &token) != 0 || token != 0 || IsBlank(at.LocalPart())) return false;
    if (strcasecmp(at.LocalPart(), name.c_str()) == 0) return true;
    EMailAddr target;
    if (site.ResolveAlias(at.LocalPart(), target) != 0 || target.IsEmpty()) return false;
    at = target;
  }
  return false;
}

}  // namespace

int DeliverIfLocal(LocalDeliverySite& site, const char* domain, MailSession& job, bool* finished) {
  if (finished) *finished = false;
  int32_t token = 0;
  const int rc = site.ClassifyHost(domain, &token);
  if (rc > 0) return kNotLocal;
  if (rc < 0) return rc;
  if (token != 0) return site.RouteToVirtualHost(token, job);
  return DeliverLocally(site, job, finished);
}

int DeliverLocally(LocalDeliverySite& site, MailSession& job, bool* finished) {
  if (finished) *finished = false;
  const char* local = job.receiver.LocalPart();
  if (IsBlank(local)) {
    job.AddHostHistory(553, "Requested action not taken: mailbox name not allowed.");
    return kNotAllowed;
  }
  const std::string name = local;
  int status = kNotAllowed;

  // A module's place is taken before any service sees the message: a job whose module cannot run now
  // waits its turn without having been handled in part.
  const int place = site.ReserveModule(job);
  if (place == LocalDeliverySite::kModuleWaits) return kWaitsTurn;
  struct PlaceScope {
    LocalDeliverySite& site;
    ~PlaceScope() { site.ReleaseModule(); }
  } placeScope{site};

  // Mail services: lists, else auto-responders; then documents and external modules always.
  bool handled = false;
  const int list = site.HandleListMail(job);
  // The list could not store all it had to (a full disk): the job is tried again and the list goes
  // on from where it stopped; no other service has seen the message yet.
  if (list < 0) return kTemporaryFailure;
  if (list == 0) {
    handled = true;
  } else {
    const int reply = site.AutoReply(job);
    // The responder could not read the message: whether it is to be answered is not known yet.
    if (reply == LocalDeliverySite::kServiceNotNow) return kTemporaryFailure;
    if (reply == 0) handled = true;
  }
  const int document = site.StoreDocument(job);
  if (document == 0) handled = true;
  // The document table could not be read or written now: a message no other service took is tried
  // again rather than refused as mail to a name that does not exist.
  if (document < 0 && !handled) return kTemporaryFailure;
  const int module = site.RunModule(job);
  if (module == 0) handled = true;
  if (handled) status = kDeliveredLocally;
  // A module that failed or did not finish has not handled the message: unless another service took
  // it, the delivery fails with the module's reply and the sender is told. One that could not run now
  // (the stop ended it) leaves the job to wait its turn.
  if (module < 0 && !handled) return kMailboxError;
  if (module == LocalDeliverySite::kModuleWaits && !handled) return kWaitsTurn;

  // A job sent on to another address starts its own forwarding history.
  auto redirect = [&job](const EMailAddr& to) {
    job.receiver.Assign(to);
    job.sendFlags &= ~kForwardCopyQueued;
  };

  EMailAddr target;
  const int alias = site.ResolveAlias(name.c_str(), target);
  // An alias table that cannot be read says nothing of the name: tried again, never refused.
  if (alias < 0 && !handled) return kTemporaryFailure;
  if (alias == 0 && !target.IsEmpty()) {
    redirect(target);
    return kForwarded;
  }

  std::string fwdUser, fwdHost;
  int32_t userFlag = 0;
  const int account = site.GetForwarding(name.c_str(), fwdUser, fwdHost, &userFlag);
  if (account < 0) return kTemporaryFailure;  // the account could not be read now: try again later
  // A disabled account, or a mailbox that refuses the message, leaves the status as it is.
  if (account == 0 && !(userFlag & kUserDisabled)) {
    const EMailAddr forward(fwdUser.c_str(), fwdHost.c_str());
    if ((userFlag & kUserForward) && !forward.IsEmpty()) {
      redirect(forward);
      return kForwarded;
    }
    // A copy to this very mailbox would only put the message here again once a client has taken it.
    const bool queueCopy = (userFlag & kUserForwardKeep) && !forward.IsEmpty() &&
                           !(job.sendFlags & kForwardCopyQueued) && !ReachesMailbox(site, forward, name);
    // The copy is queued in the commit that adds the entry (and, asked to, ends the job): a job run
    // again after a crash finds either both or neither. It carries the cycles made so far, this one
    // included: copies that never reach a mailbox holding the message (a loop of forwards behind it)
    // still end as a forwarding loop.
    bool copyFailed = false;
    const std::function<int()> queue = [&]() -> int {
      copyFailed = false;
      const int32_t copyFlags = int32_t(JobRounds::Carry(0, job.rounds + 1));
      copyFailed = site.QueueStoredMessage(EMailAddr(), forward, job.id, copyFlags, 4) != 0;
      return copyFailed ? -1 : 0;
    };
    const int rc = site.DeliverToMailbox(name.c_str(), job, finished, queueCopy ? queue : nullptr);
    if (rc == POBox::kAlreadyHeld) {
      // A mailbox holds each message once, whatever road brought it there again.
      TraceLog(TRACE_SMTP_SENDER, TRACE_INFO, "<%08X%08X%08X> is in the mailbox of %s already: nothing added",
               job.id.MSGID1, job.id.MSGID2, job.id.MSGID3, name.c_str());
      return kDeliveredLocally;
    }
    if (rc == 0) {
      if (queueCopy) job.sendFlags |= kForwardCopyQueued;
      return kDeliveredLocally;
    }
    if (copyFailed) {
      TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR, "Cannot queue the copy of <%08X%08X%08X> for %s to <%s@%s>",
               job.id.MSGID1, job.id.MSGID2, job.id.MSGID3, name.c_str(), fwdUser.c_str(), fwdHost.c_str());
      return kTemporaryFailure;  // nothing was added: the message and its copy are tried again later
    }
    if (rc == POBox::kOverQuota || rc == POBox::kReferenceFailure) return kMailboxError;
    if (rc < 0) return kTemporaryFailure;  // the mailbox could not be written now: try again later
  }

  if (status == kNotAllowed) {
    auto settings = site.LocalSettings();
    const EMailAddr& postmaster = settings->PostmasterAddress;
    const bool mayRedirect = !(job.sendFlags & 1) && !postmaster.IsEmpty() && !job.receiver.Equals(postmaster);
    if (IsPostmasterName(name.c_str())) {
      // No mailbox took it: the postmaster address receives it once, else it is refused.
      if (!mayRedirect) return kNotAllowed;
      job.sendFlags |= 1;
      redirect(postmaster);
      return kForwarded;
    }
    if ((settings->PostMasterFlag & 1) && mayRedirect) {
      job.sendFlags |= 1;
      redirect(postmaster);
      return kForwarded;
    }
  }
  return status;
}

}  // namespace LocalDelivery
