// The client kit's POP3 exchanges.
#include "Kettrane/core/KitExchange.h"

#include <initializer_list>

#include "Kettrane/core/KitFields.h"

namespace {

struct KitStep {
  const char* verb;
  std::string_view argument;
  int refused;  // the result when the server answers this command negatively
};

int RunExchange(const KitServer& server, std::initializer_list<KitStep> steps) {
  for (const KitStep& step : steps)
    if (HasControlCharacter(step.argument)) return kKitFieldRefused;

  KitConnection link;
  if (link.Open(server.host, server.port, server.resolve) != 0) return kKitNetworkFailure;
  const int greeting = link.ReadReply();
  if (greeting < 0) return kKitNetworkFailure;
  if (greeting == KitReplyLine::kNegative) return kKitGreetingRefused;

  int result = kKitDone;
  for (const KitStep& step : steps) {
    if (link.SendCommand(step.verb, step.argument) != 0) return kKitNetworkFailure;
    const int reply = link.ReadReply();
    if (reply < 0) return kKitNetworkFailure;
    if (reply == KitReplyLine::kNegative) {
      result = step.refused;
      break;
    }
  }
  // The outcome is known; QUIT only lets the server end the session and free the mailbox now, so
  // its answer changes nothing.
  if (link.SendCommand("QUIT", {}) == 0) link.ReadReply();
  return result;
}

}  // namespace

int ChangePassword(const KitServer& server, std::string_view user, std::string_view password,
                   std::string_view newPassword) {
  return RunExchange(server, {{"USER", user, kKitUserRefused},
                              {"PASS", password, kKitPassRefused},
                              {"CHPW", newPassword, kKitChangeRefused},
                              {"CHPW", newPassword, kKitConfirmRefused}});
}

int ChangeForwarding(const KitServer& server, std::string_view user, std::string_view password,
                     const KitForwardAddress* address) {
  std::string target;
  if (address) target = address->user + "@" + address->domain;
  return RunExchange(server, {{"USER", user, kKitUserRefused},
                              {"PASS", password, kKitPassRefused},
                              {"CHFW", target, kKitChangeRefused}});
}
