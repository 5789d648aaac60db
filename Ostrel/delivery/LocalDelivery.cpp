// Local delivery of one outbound job over the site's LocalDeliverySite.
#include "Ostrel/delivery/LocalDelivery.h"

#include <strings.h>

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

  // Mail services: lists, else auto-responders; then documents and external modules always.
  bool handled = false;
  const int list = site.HandleListMail(job);
  // The list could not store all it had to (a full disk): the job is tried again and the list goes
  // on from where it stopped; no other service has seen the message yet.
  if (list < 0) return kTemporaryFailure;
  if (list == 0)
    handled = true;
  else if (site.AutoReply(job) == 0)
    handled = true;
  if (site.StoreDocument(job) == 0) handled = true;
  const int module = site.RunModule(job);
  if (module == 0) handled = true;
  if (handled) status = kDeliveredLocally;
  // A module that failed or did not finish has not handled the message: unless another service took
  // it, the delivery fails with the module's reply and the sender is told.
  if (module < 0 && !handled) return kMailboxError;

  // A job sent on to another address starts its own forwarding history.
  auto redirect = [&job](const EMailAddr& to) {
    job.receiver.Assign(to);
    job.sendFlags &= ~kForwardCopyQueued;
  };

  EMailAddr target;
  if (site.ResolveAlias(name.c_str(), target) == 0 && !target.IsEmpty()) {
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
    const bool queueCopy =
        (userFlag & kUserForwardKeep) && !forward.IsEmpty() && !(job.sendFlags & kForwardCopyQueued);
    // A copy (a job queued by a mailbox that forwards and keeps one) that comes round to a mailbox
    // holding the message already ends there as delivered: a mailbox holds each message once.
    const bool isCopy = JobRounds::Carried(job.sendFlags) > 0;
    // Asked to, the mailbox add and the end of the job are one change of the group commit; not when
    // a copy is to be queued after it: the job keeps its reference of the message until then.
    const int rc = site.DeliverToMailbox(name.c_str(), job, queueCopy ? nullptr : finished, isCopy);
    if (rc == POBox::kAlreadyHeld) {
      TraceLog(TRACE_SMTP_SENDER, TRACE_INFO,
               "<%08X%08X%08X> is in the mailbox of %s already: its copy ends there", job.id.MSGID1,
               job.id.MSGID2, job.id.MSGID3, name.c_str());
      return kDeliveredLocally;
    }
    if (rc == 0) {
      // Queued once the mailbox holds the message, so that a copy coming round finds it there. The
      // copy carries the cycles made so far, this one included: copies that never reach a mailbox
      // holding the message (a loop of forwards behind it) still end as a forwarding loop.
      if (queueCopy) {
        const int32_t copyFlags = int32_t(JobRounds::Carry(0, job.rounds + 1));
        if (site.QueueStoredMessage(EMailAddr(), forward, job.id, copyFlags, 4) == 0)
          job.sendFlags |= kForwardCopyQueued;
        else
          TraceLog(TRACE_SMTP_SENDER, TRACE_ERROR,
                   "Cannot queue the copy of <%08X%08X%08X> for %s to <%s@%s>", job.id.MSGID1, job.id.MSGID2,
                   job.id.MSGID3, name.c_str(), fwdUser.c_str(), fwdHost.c_str());
      }
      return kDeliveredLocally;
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
