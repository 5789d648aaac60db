// KitSubmit: the dialog's Submit action without the dialog.
#include "Kettrane/core/KitSubmit.h"

#include <initializer_list>

#include "Kettrane/core/KitFields.h"
#include "Kettrane/core/KitStrings.h"

namespace {

// The message of a field check: it has caption kKitCaptionWarning and outcome false, so
// DialogMessages shows it without raising the window first.
KitMessage Warning(int textId) { return {textId, kKitCaptionWarning, KitIcon::Error, false}; }

// The texts of the failures both operations share.
constexpr std::pair<int, int> kFailures[] = {
    {kKitNetworkFailure, kKitConnectionLost}, {kKitFieldRefused, kKitControlCharacters},
    {kKitUnknownHost, kKitHostUnknown},       {kKitConnectFailed, kKitCannotConnect},
    {kKitTimedOut, kKitServerTimedOut},       {kKitNotPop3, kKitNotPop3Reply},
    {kKitLookupTimedOut, kKitNameTimedOut},   {kKitLookupFailed, kKitNameLookupFailed},
};

// The message for a server result. kKitDone gives doneId, captioned with the application title.
// Any other code starts at kKitCannotConnect; then kFailures and then refusals may replace it, and
// the later list wins. Example: kKitTimedOut (-5) matches kFailures and gives kKitServerTimedOut,
// while a code in neither list keeps kKitCannotConnect.
KitMessage Outcome(int result, int doneId, std::initializer_list<std::pair<int, int>> refusals) {
  if (result == kKitDone) return {doneId, KitText(kKitAppTitle), KitIcon::Information, true};
  int id = kKitCannotConnect;
  for (const auto& [code, text] : kFailures)
    if (code == result) id = text;
  for (const auto& [code, text] : refusals)
    if (code == result) id = text;
  return {id, kKitCaptionError, KitIcon::Error, true};
}

// The server address and the user name; shows the warning when one is refused.
bool HostAndUserPass(const KitForm& form, KitMessageSink& messages) {
  // The host is checked before the user, and only the first refused field is reported, so an empty
  // host hides any problem in the user name.
  for (const std::string* field : {&form.host, &form.user}) {
    if (const int id = CheckFieldText(*field)) {
      messages.Show(Warning(id));
      return false;
    }
  }
  return true;
}

// One warning covers every field given; it does not say which field held the control character.
bool NoControlCharacters(std::initializer_list<const std::string*> fields, KitMessageSink& messages) {
  for (const std::string* field : fields) {
    if (HasControlCharacter(*field)) {
      messages.Show(Warning(kKitControlCharacters));
      return false;
    }
  }
  return true;
}

}  // namespace

// CHFW is sent once, so forwarding has no confirm refusal; kKitConfirmRefused here would keep the
// kKitCannotConnect text.
KitMessage KitForwardingOutcome(int result) {
  return Outcome(result, kKitForwardingOk,
                 {{kKitGreetingRefused, kKitNoResponse},
                  {kKitUserRefused, kKitLoginError},
                  {kKitPassRefused, kKitUserPasswordError},
                  {kKitChangeRefused, kKitForwardingServerError},
                  {kKitChangeUnknown, kKitForwardingMayHaveChanged}});
}

KitMessage KitPasswordOutcome(int result) {
  return Outcome(result, kKitPasswordChanged,
                 {{kKitGreetingRefused, kKitNoResponse},
                  {kKitUserRefused, kKitLoginError},
                  {kKitPassRefused, kKitUserPasswordError},
                  {kKitChangeRefused, kKitPasswordServerError},
                  {kKitConfirmRefused, kKitPasswordChangeError},
                  {kKitChangeUnknown, kKitPasswordMayHaveChanged}});
}

// The forwarding branch runs first, and after its message, whether success or a server failure,
// the password branch still follows. A refused field or a cancelled operation returns at once and
// skips the password change. If both forward and disableForward were set, forward wins because it
// is tested first.
void KitSubmit(const KitForm& form, KitOperations& operations, KitMessageSink& messages) {
  if (form.forward || form.disableForward) {
    if (!HostAndUserPass(form, messages)) return;
    if (form.forward) {
      if (!NoControlCharacters({&form.password, &form.forwardUser, &form.forwardDomain}, messages)) return;
      // An empty address would clear the forwarding while the user asked to set it.
      if (IsBlankField(form.forwardUser) && IsBlankField(form.forwardDomain)) {
        messages.Show(Warning(kKitForwardingEmpty));
        return;
      }
      // The address copies the form's strings and lives until ChangeForwarding returns; the
      // pointer is passed only for the length of that call.
      const KitForwardAddress address{form.forwardUser, form.forwardDomain};
      const int result = operations.ChangeForwarding(form.host, form.user, form.password, &address);
      // A cancel ends the whole submit with no message, so a password change that was also asked
      // for is not attempted.
      if (result == kKitCancelled) return;
      messages.Show(KitForwardingOutcome(result));
    } else {
      if (!NoControlCharacters({&form.password}, messages)) return;
      const int result = operations.ChangeForwarding(form.host, form.user, form.password, nullptr);
      if (result == kKitCancelled) return;
      messages.Show(KitForwardingOutcome(result));
    }
  }
  if (form.changePassword) {
    if (!HostAndUserPass(form, messages)) return;
    if (!NoControlCharacters({&form.password, &form.newPassword, &form.confirmPassword}, messages)) return;
    // The two are compared byte for byte before the length check, so a mismatch is reported even
    // when both are too long.
    if (form.newPassword != form.confirmPassword) {
      messages.Show(Warning(kKitConfirmMismatch));
      return;
    }
    // A password the server's login would not take is refused before anything is sent.
    if (!IsUsableNewPassword(form.newPassword)) {
      messages.Show(Warning(kKitNewPasswordUnusable));
      return;
    }
    const int result = operations.ChangePassword(form.host, form.user, form.password, form.newPassword);
    if (result == kKitCancelled) return;
    messages.Show(KitPasswordOutcome(result));
  }
}

// Each call builds a fresh KitServer that carries the current deadline and a pointer to m_cancel.
// Because of that pointer, a Cancel from the dialog's thread reaches the exchange running on
// another thread. This object has to outlive the exchange.
KitServer KitNetworkOperations::Server(const std::string& host) const {
  return KitServer{host, m_port, m_lookup, KitLimits{m_deadline, &m_cancel}};
}

int KitNetworkOperations::ChangePassword(const std::string& host, const std::string& user,
                                         const std::string& password, const std::string& newPassword) {
  return ::ChangePassword(Server(host), user, password, newPassword);
}

int KitNetworkOperations::ChangeForwarding(const std::string& host, const std::string& user,
                                           const std::string& password, const KitForwardAddress* address) {
  return ::ChangeForwarding(Server(host), user, password, address);
}
