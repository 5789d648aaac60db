// The client kit's POP3 exchanges.
#include "Kettrane/core/KitExchange.h"

#include <initializer_list>

#include "Kettrane/core/KitFields.h"

namespace {

struct KitStep {
  const char* verb;
  std::string_view argument;
  int refused;   // the result when the server answers this command negatively
  bool change;   // the command makes the change: a failure after it was sent leaves it unknown
};

// The result of a connection failure; kKitChangeUnknown once a change command was sent.
int FailureResult(int linkFailure, bool changeSent) {
  if (changeSent) return kKitChangeUnknown;
  switch (linkFailure) {
    case kKitLinkUnknownHost: return kKitUnknownHost;
    case kKitLinkRefused: return kKitConnectFailed;
    case kKitLinkTimedOut: return kKitTimedOut;
    case kKitLinkCancelled: return kKitCancelled;
    case kKitLinkNotPop3: return kKitNotPop3;
    case kKitLinkLookupTimedOut: return kKitLookupTimedOut;
    case kKitLinkLookupFailed: return kKitLookupFailed;
    default: return kKitNetworkFailure;
  }
}

int RunExchange(const KitServer& server, std::initializer_list<KitStep> steps) {
  // The server's name too: one with a NUL would be looked up as the part before it.
  if (HasControlCharacter(server.host)) return kKitFieldRefused;
  for (const KitStep& step : steps)
    if (HasControlCharacter(step.argument)) return kKitFieldRefused;

  KitConnection link(server.limits);
  if (const int failed = link.Open(server.host, server.port, server.lookup)) return FailureResult(failed, false);
  const int greeting = link.ReadReply();
  if (greeting < 0) return FailureResult(greeting, false);
  if (greeting == KitReplyLine::kNegative) return kKitGreetingRefused;

  int result = kKitDone;
  bool changeSent = false;
  for (const KitStep& step : steps) {
    const int sent = link.SendCommand(step.verb, step.argument);
    changeSent = changeSent || step.change;
    if (sent < 0) return FailureResult(sent, changeSent);
    const int reply = link.ReadReply();
    if (reply < 0) return FailureResult(reply, changeSent);
    if (reply == KitReplyLine::kNegative) {
      result = step.refused;
      break;
    }
  }
  // The outcome is known; QUIT only lets the server end the session and free the mailbox now, so
  // its answer (or none, within the deadline) changes nothing.
  if (link.SendCommand("QUIT", {}) == 0) link.ReadReply();
  return result;
}

}  // namespace

int ChangePassword(const KitServer& server, std::string_view user, std::string_view password,
                   std::string_view newPassword) {
  return RunExchange(server, {{"USER", user, kKitUserRefused, false},
                              {"PASS", password, kKitPassRefused, false},
                              {"CHPW", newPassword, kKitChangeRefused, true},
                              {"CHPW", newPassword, kKitConfirmRefused, true}});
}

int ChangeForwarding(const KitServer& server, std::string_view user, std::string_view password,
                     const KitForwardAddress* address) {
  std::string target;
  if (address) target = address->user + "@" + address->domain;
  return RunExchange(server, {{"USER", user, kKitUserRefused, false},
                              {"PASS", password, kKitPassRefused, false},
                              {"CHFW", target, kKitChangeRefused, true}});
}
