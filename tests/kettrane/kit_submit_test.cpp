// The dialog's Submit action without the dialog: field checks, the two independent changes and the
// message of every outcome; and, over the network, that a refused field never reaches a server.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "FakePop3Server.h"
#include "Kettrane/core/KitStrings.h"
#include "Kettrane/core/KitSubmit.h"

namespace {

// The three login fields are recorded so that each call can be checked to carry the form's host,
// user and password unchanged.
struct Call {
  std::string what;  // "password new" / "forward user@domain" / "clear"
  std::string host, user, password;
  bool operator==(const Call&) const = default;
};

// Stands in for the network. Each call is appended in order and answered with the preset result,
// so any outcome code can be tried without a server.
class RecordingOperations : public KitOperations {
 public:
  int forwardResult = kKitDone;
  int passwordResult = kKitDone;
  std::vector<Call> calls;

  int ChangePassword(const std::string& host, const std::string& user, const std::string& password,
                     const std::string& newPassword) override {
    calls.push_back({"password " + newPassword, host, user, password});
    return passwordResult;
  }
  int ChangeForwarding(const std::string& host, const std::string& user, const std::string& password,
                       const KitForwardAddress* address) override {
    // A null address means clearing; otherwise the user and domain are joined with @.
    calls.push_back(
        {address ? "forward " + address->user + "@" + address->domain : "clear", host, user, password});
    return forwardResult;
  }
};

// outcome is true for the result of a request, whether success or failure, and false for a field
// refused before any request.
struct Shown {
  int id;
  std::string caption;
  KitIcon icon;
  bool outcome;
  bool operator==(const Shown&) const = default;
};

// Keeps every message in the order KitSubmit showed it, instead of displaying it.
class RecordingSink : public KitMessageSink {
 public:
  std::vector<Shown> shown;
  void Show(const KitMessage& m) override { shown.push_back({m.textId, m.caption, m.icon, m.outcome}); }
};

// A form that passes every check: valid login fields, a new password equal to its confirmation,
// and a two-part forwarding address. No action is ticked, so each case turns on only what it
// needs.
KitForm Form() {
  KitForm f;
  f.host = "mail.example.net";
  f.user = "john";
  f.password = "old pw";
  f.newPassword = "new pw";
  f.confirmPassword = "new pw";
  f.forwardUser = "bob";
  f.forwardDomain = "example.org";
  return f;
}

// A refused field is a Warning with the error icon. A failed request is an Error box, and success
// is an information box titled with the kit's name.
Shown WarningBox(int id) { return {id, "Warning", KitIcon::Error, false}; }
Shown ErrorBox(int id) { return {id, "Error", KitIcon::Error, true}; }
Shown InfoBox(int id) { return {id, "Quorvex Client Kit", KitIcon::Information, true}; }

// The forwarding step, set or clear, runs before the password step. Host, user and
// forwarding-field refusals stop the whole submit, while the password step's own fields are
// checked only after forwarding has already been changed.
TEST(KitSubmitTest, FieldChecksAndRequests) {
  struct Case {
    const char* name;
    void (*edit)(KitForm&);
    std::vector<std::string> calls;
    std::vector<Shown> shown;
  } cases[] = {
      {"nothing checked", [](KitForm&) {}, {}, {}},
      {"set forwarding",
       [](KitForm& f) { f.forward = true; },
       {"forward bob@example.org"},
       {InfoBox(kKitForwardingOk)}},
      {"clear forwarding",
       [](KitForm& f) { f.disableForward = true; },
       {"clear"},
       {InfoBox(kKitForwardingOk)}},
      {"change password",
       [](KitForm& f) { f.changePassword = true; },
       {"password new pw"},
       {InfoBox(kKitPasswordChanged)}},
      {"both, forwarding first",
       [](KitForm& f) {
         f.forward = true;
         f.changePassword = true;
       },
       {"forward bob@example.org", "password new pw"},
       {InfoBox(kKitForwardingOk), InfoBox(kKitPasswordChanged)}},
      {"empty host",
       [](KitForm& f) {
         // An empty host gives kKitFieldEmpty before any request is made.
         f.forward = true;
         f.host = "";
       },
       {},
       {WarningBox(kKitFieldEmpty)}},
      {"empty user",
       [](KitForm& f) {
         f.changePassword = true;
         f.user = "";
       },
       {},
       {WarningBox(kKitFieldEmpty)}},
      {"blank in the user name",
       [](KitForm& f) {
         f.disableForward = true;
         // A space inside the user name is refused as illegal, so it is never sent as two words.
         f.user = "jo hn";
       },
       {},
       {WarningBox(kKitFieldIllegal)}},
      {"blank in the host, password step",
       [](KitForm& f) {
         f.changePassword = true;
         f.host = "mail example";
       },
       {},
       {WarningBox(kKitFieldIllegal)}},
      {"host check ends the whole submit",
       [](KitForm& f) {
         f.forward = true;
         f.changePassword = true;
         // Host and user go through CheckFieldText, so a tab there is illegal rather than a
         // control-character message.
         f.host = "a\tb";
       },
       {},
       {WarningBox(kKitFieldIllegal)}},
      {"new password longer than a login takes",
       [](KitForm& f) {
         f.changePassword = true;
         // kKitMaxPassword characters pass, as the longest-password case shows, but one more makes
         // the new password unusable.
         f.newPassword = f.confirmPassword = std::string(kKitMaxPassword + 1, 'p');
       },
       {},
       {WarningBox(kKitNewPasswordUnusable)}},
      {"new password of blanks",
       [](KitForm& f) {
         f.changePassword = true;
         // A spaces-only new password is refused as unusable rather than as illegal.
         f.newPassword = f.confirmPassword = "   ";
       },
       {},
       {WarningBox(kKitNewPasswordUnusable)}},
      {"the longest new password",
       [](KitForm& f) {
         f.changePassword = true;
         f.newPassword = f.confirmPassword = std::string(kKitMaxPassword, 'p');
       },
       {"password " + std::string(kKitMaxPassword, 'p')},
       {InfoBox(kKitPasswordChanged)}},
      {"empty forwarding address",
       [](KitForm& f) {
         f.forward = true;
         // Forwarding refuses an address whose parts are empty, although the exchange itself would
         // send CHFW @.
         f.forwardUser = f.forwardDomain = "";
       },
       {},
       {WarningBox(kKitForwardingEmpty)}},
      {"blank forwarding address",
       [](KitForm& f) {
         f.forward = true;
         // A space-only user with an empty domain counts as empty as well.
         f.forwardUser = " ";
         f.forwardDomain = "";
       },
       {},
       {WarningBox(kKitForwardingEmpty)}},
      {"clearing needs no address",
       [](KitForm& f) {
         f.disableForward = true;
         // Clearing ignores the address fields entirely.
         f.forwardUser = f.forwardDomain = "";
       },
       {"clear"},
       {InfoBox(kKitForwardingOk)}},
      {"control character in the password (forwarding)",
       [](KitForm& f) {
         f.disableForward = true;
         // Passwords and forwarding fields are checked for control characters and get
         // kKitControlCharacters, in either step.
         f.password = "pw\r\nDELE 1";
       },
       {},
       {WarningBox(kKitControlCharacters)}},
      {"control character in the forwarding user",
       [](KitForm& f) {
         f.forward = true;
         f.forwardUser = "bob\nQUIT";
       },
       {},
       {WarningBox(kKitControlCharacters)}},
      {"control character in the forwarding domain",
       [](KitForm& f) {
         f.forward = true;
         f.forwardDomain = "example.org\r";
       },
       {},
       {WarningBox(kKitControlCharacters)}},
      {"control character in the new password",
       [](KitForm& f) {
         f.changePassword = true;
         // DEL counts as a control character here, as it does in the field checks.
         f.newPassword = f.confirmPassword = "x\x7f";
       },
       {},
       {WarningBox(kKitControlCharacters)}},
      {"control character in the password (password change)",
       [](KitForm& f) {
         f.changePassword = true;
         f.password = "\x1b";
       },
       {},
       {WarningBox(kKitControlCharacters)}},
      {"confirmation differs",
       [](KitForm& f) {
         f.changePassword = true;
         // The confirmation is compared case-sensitively, so New pw differs from new pw.
         f.confirmPassword = "New pw";
       },
       {},
       {WarningBox(kKitConfirmMismatch)}},
      {"refused forwarding field still lets nothing else run",
       [](KitForm& f) {
         f.forward = true;
         f.changePassword = true;
         f.forwardUser = f.forwardDomain = "";
       },
       {},
       {WarningBox(kKitForwardingEmpty)}},
      {"password step fields checked after a forwarding change",
       [](KitForm& f) {
         f.forward = true;
         f.changePassword = true;
         // The mismatch is found only when the password step starts, so forwarding has already
         // been changed and both boxes appear.
         f.confirmPassword = "other";
       },
       {"forward bob@example.org"},
       {InfoBox(kKitForwardingOk), WarningBox(kKitConfirmMismatch)}},
  };
  for (const Case& c : cases) {
    KitForm form = Form();
    c.edit(form);
    RecordingOperations ops;
    RecordingSink sink;
    KitSubmit(form, ops, sink);
    std::vector<std::string> calls;
    for (const Call& call : ops.calls) {
      calls.push_back(call.what);
      // Whichever step made the call, it must carry the form's host, user and password exactly as
      // given.
      EXPECT_EQ((Call{call.what, "mail.example.net", "john", "old pw"}), call) << c.name;
    }
    EXPECT_EQ(c.calls, calls) << c.name;
    EXPECT_EQ(c.shown, sink.shown) << c.name;
  }
}

// Each outcome code maps to one message per step. Most share a message, but a refused or unknown
// change names the step that failed.
TEST(KitSubmitTest, OutcomeMessages) {
  struct Case {
    int result;
    Shown forwarding;
    Shown password;
  } cases[] = {
      {kKitDone, InfoBox(kKitForwardingOk), InfoBox(kKitPasswordChanged)},
      {kKitGreetingRefused, ErrorBox(kKitNoResponse), ErrorBox(kKitNoResponse)},
      {kKitUserRefused, ErrorBox(kKitLoginError), ErrorBox(kKitLoginError)},
      {kKitPassRefused, ErrorBox(kKitUserPasswordError), ErrorBox(kKitUserPasswordError)},
      {kKitChangeRefused, ErrorBox(kKitForwardingServerError), ErrorBox(kKitPasswordServerError)},
      {kKitConfirmRefused, ErrorBox(kKitCannotConnect), ErrorBox(kKitPasswordChangeError)},
      // Each failure says what failed; a change left unknown says it may have been made.
      {kKitNetworkFailure, ErrorBox(kKitConnectionLost), ErrorBox(kKitConnectionLost)},
      {kKitFieldRefused, ErrorBox(kKitControlCharacters), ErrorBox(kKitControlCharacters)},
      {kKitUnknownHost, ErrorBox(kKitHostUnknown), ErrorBox(kKitHostUnknown)},
      {kKitConnectFailed, ErrorBox(kKitCannotConnect), ErrorBox(kKitCannotConnect)},
      {kKitTimedOut, ErrorBox(kKitServerTimedOut), ErrorBox(kKitServerTimedOut)},
      {kKitNotPop3, ErrorBox(kKitNotPop3Reply), ErrorBox(kKitNotPop3Reply)},
      {kKitChangeUnknown, ErrorBox(kKitForwardingMayHaveChanged), ErrorBox(kKitPasswordMayHaveChanged)},
      {kKitLookupTimedOut, ErrorBox(kKitNameTimedOut), ErrorBox(kKitNameTimedOut)},
      {kKitLookupFailed, ErrorBox(kKitNameLookupFailed), ErrorBox(kKitNameLookupFailed)},
  };
  for (const Case& c : cases) {
    RecordingOperations ops;
    // Both steps get the same code, so each row checks the forwarding and the password message for
    // one result.
    ops.forwardResult = ops.passwordResult = c.result;
    RecordingSink sink;
    KitForm form = Form();
    form.forward = form.changePassword = true;
    KitSubmit(form, ops, sink);
    // A failed forwarding change does not keep the password change from running.
    EXPECT_EQ((std::vector<Shown>{c.forwarding, c.password}), sink.shown) << c.result;
    EXPECT_EQ(2u, ops.calls.size()) << c.result;
  }
}

// A cancelled change shows nothing and ends the submit: the password change is not started.
TEST(KitSubmitTest, CancelEndsTheSubmit) {
  RecordingOperations ops;
  ops.forwardResult = kKitCancelled;
  RecordingSink sink;
  KitForm form = Form();
  form.forward = form.changePassword = true;
  KitSubmit(form, ops, sink);
  EXPECT_TRUE(sink.shown.empty());
  ASSERT_EQ(1u, ops.calls.size());
  // rfind at position 0 tests that the recorded call begins with forward, so it came from the
  // forwarding step.
  EXPECT_EQ(0u, ops.calls[0].what.rfind("forward ", 0));
}

TEST(KitSubmitTest, StringTable) {
  EXPECT_STREQ("Forwaring OK.", KitText(kKitForwardingOk));
  EXPECT_STREQ("Quorvex Client Kit", KitText(kKitAppTitle));
  EXPECT_STREQ(
      "POP3 server send error message while changing new password.\n(1)Maybe it is not a Tarrow POP3 "
      "Server.\n"
      "(2) Password error.\n(3) This is a NT system account.",
      KitText(kKitPasswordServerError));
  // An id outside the table gives an empty string instead of failing.
  EXPECT_STREQ("", KitText(4711));
}

// Over the network: a user name holding a blank is refused before any connection is made.
TEST(KitSubmitTest, RefusedUserNameNeverConnects) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  // Port 0 is left in a from the zero initialisation, so bind picks a free port, and getsockname
  // reads it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, ::listen(listener, 4));
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));

  // The real network operations, aimed at the listener's port.
  KitNetworkOperations ops(ntohs(a.sin_port));
  RecordingSink sink;
  KitForm form = Form();
  form.host = "127.0.0.1";
  form.user = "jo hn";
  form.disableForward = form.changePassword = true;
  KitSubmit(form, ops, sink);
  EXPECT_EQ(std::vector<Shown>{WarningBox(kKitFieldIllegal)}, sink.shown);
  pollfd p{listener, POLLIN, 0};
  // A zero-timeout poll finds nothing pending. Had the operations connected, the queued connection
  // would make the listener readable even without accept.
  EXPECT_EQ(0, ::poll(&p, 1, 0)) << "a connection was made";
  ::close(listener);
}

// Over the network: the real operations against the scripted server, second CHPW refused.
TEST(KitSubmitTest, SecondChpwRefusedOverTheNetwork) {
  // The replies answer the greeting, USER, PASS and the first CHPW, and then refuse the second
  // CHPW.
  FakePop3Server server({"+OK\r\n", "+OK\r\n", "+OK\r\n", "+OK again\r\n", "-ERR Password Mismatch.\r\n"});
  KitNetworkOperations ops(server.port());
  RecordingSink sink;
  KitForm form = Form();
  form.host = "127.0.0.1";
  form.changePassword = true;
  KitSubmit(form, ops, sink);
  // A refused second CHPW shows kKitPasswordChangeError, and QUIT is still sent after it.
  EXPECT_EQ(std::vector<Shown>{ErrorBox(kKitPasswordChangeError)}, sink.shown);
  EXPECT_EQ("USER john\r\nPASS old pw\r\nCHPW new pw\r\nCHPW new pw\r\nQUIT\r\n", server.Received());
}

}  // namespace
