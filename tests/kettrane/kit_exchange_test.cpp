// The client kit's POP3 exchanges against a scripted server: the bytes sent, the result of a refusal
// at each step, network failures of every kind, and the name lookup.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/BlackholeListener.h"
#include "support/FakeLookup.h"
#include "support/SpinWait.h"
#include "FakePop3Server.h"
#include "Kettrane/core/KitExchange.h"

namespace {

constexpr char H = FakePop3Server::kHangUp;

KitServer At(uint16_t port) { return KitServer{"127.0.0.1", port, {}}; }

// A name lookup that must not be asked.
int NoLookupStart(int, gaicb* list[], int, sigevent*) {
  ADD_FAILURE() << "name lookup of " << list[0]->ar_name;
  return EAI_SYSTEM;
}
const KitLookupCalls NoLookup{NoLookupStart};

// The fake lookup's functions.
const KitLookupCalls Fake{FakeLookup::Start, FakeLookup::Suspend, FakeLookup::Error, FakeLookup::Cancel,
                          FakeLookup::Free};

TEST(KitExchangeTest, PasswordChangeSendsTheFullDialogueAndQuits) {
  FakePop3Server server({"+OK ready\r\n", "+OK\r\n", "+OK\r\n", "+OK Please use CHPW to confirm\r\n",
                         "+OK Password changed.\r\n", "+OK bye\r\n"});
  EXPECT_EQ(kKitDone, ChangePassword(KitServer{"127.0.0.1", server.port(), NoLookup}, "john", "old secret",
                                     "new pass"));
  EXPECT_EQ("USER john\r\nPASS old secret\r\nCHPW new pass\r\nCHPW new pass\r\nQUIT\r\n", server.Received());
}

TEST(KitExchangeTest, ForwardingCommands) {
  const KitForwardAddress bob{"bob", "example.net"};
  const KitForwardAddress empty{"", ""};
  struct Case {
    const char* name;
    const KitForwardAddress* address;
    const char* sent;
  } cases[] = {
      {"set", &bob, "USER john\r\nPASS pw\r\nCHFW bob@example.net\r\nQUIT\r\n"},
      {"clear", nullptr, "USER john\r\nPASS pw\r\nCHFW\r\nQUIT\r\n"},
      // The exchange itself sends what it is given; the dialog refuses the empty address.
      {"both parts empty", &empty, "USER john\r\nPASS pw\r\nCHFW @\r\nQUIT\r\n"},
  };
  for (const Case& c : cases) {
    FakePop3Server server({"+OK ready\r\n"});
    EXPECT_EQ(kKitDone, ChangeForwarding(At(server.port()), "john", "pw", c.address)) << c.name;
    EXPECT_EQ(c.sent, server.Received()) << c.name;
  }
}

TEST(KitExchangeTest, EmptyArgumentsSendTheVerbAlone) {
  FakePop3Server server({"+OK ready\r\n"});
  EXPECT_EQ(kKitDone, ChangePassword(At(server.port()), "", "", ""));
  EXPECT_EQ("USER\r\nPASS\r\nCHPW\r\nCHPW\r\nQUIT\r\n", server.Received());
}

TEST(KitExchangeTest, RefusalAtEachStep) {
  const std::string ok = "+OK\r\n", no = "-ERR no\r\n";
  struct Case {
    const char* name;
    bool password;  // ChangePassword, else ChangeForwarding (set)
    std::vector<std::string> replies;
    int result;
    const char* sent;
  } cases[] = {
      {"greeting", true, {no}, kKitGreetingRefused, ""},
      {"USER", true, {ok, no}, kKitUserRefused, "USER john\r\nQUIT\r\n"},
      {"PASS", true, {ok, ok, no}, kKitPassRefused, "USER john\r\nPASS pw\r\nQUIT\r\n"},
      {"first CHPW",
       true,
       {ok, ok, ok, no},
       kKitChangeRefused,
       "USER john\r\nPASS pw\r\nCHPW np\r\nQUIT\r\n"},
      {"second CHPW",
       true,
       {ok, ok, ok, ok, "-ERR Password Mismatch.\r\n"},
       kKitConfirmRefused,
       "USER john\r\nPASS pw\r\nCHPW np\r\nCHPW np\r\nQUIT\r\n"},
      {"forwarding greeting", false, {no}, kKitGreetingRefused, ""},
      {"forwarding USER", false, {ok, no}, kKitUserRefused, "USER john\r\nQUIT\r\n"},
      {"forwarding PASS", false, {ok, ok, no}, kKitPassRefused, "USER john\r\nPASS pw\r\nQUIT\r\n"},
      {"CHFW",
       false,
       {ok, ok, ok, "-ERR Parameter error.\r\n"},
       kKitChangeRefused,
       "USER john\r\nPASS pw\r\nCHFW a@b\r\nQUIT\r\n"},
  };
  const KitForwardAddress address{"a", "b"};
  for (const Case& c : cases) {
    // A negative greeting ends the exchange without a command: the server hangs up after it.
    std::vector<std::string> replies = c.replies;
    if (c.result == kKitGreetingRefused) replies[0] += H;
    FakePop3Server server(replies);
    const int result = c.password ? ChangePassword(At(server.port()), "john", "pw", "np")
                                  : ChangeForwarding(At(server.port()), "john", "pw", &address);
    EXPECT_EQ(c.result, result) << c.name;
    EXPECT_EQ(c.sent, server.Received()) << c.name;
  }
}

TEST(KitExchangeTest, NetworkFailures) {
  const std::string ok = "+OK\r\n";
  const std::string longLine(KitReplyLine::kBufferSize, '+');
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int result;
  } cases[] = {
      {"hang-up before the greeting", {std::string(1, H)}, kKitNetworkFailure},
      {"close in the middle of the greeting", {"+OK rea" + std::string(1, H)}, kKitNetworkFailure},
      {"close between CR and LF", {"+OK ready\r" + std::string(1, H)}, kKitNetworkFailure},
      {"close in the middle of the USER reply", {ok, "+O" + std::string(1, H)}, kKitNetworkFailure},
      // The change was sent: it may have been made.
      {"close instead of the first CHPW reply", {ok, ok, ok, std::string(1, H)}, kKitChangeUnknown},
      {"close instead of the second CHPW reply", {ok, ok, ok, ok, std::string(1, H)}, kKitChangeUnknown},
      {"greeting neither + nor -", {"OK ready\r\n"}, kKitNotPop3},
      {"empty greeting", {"\r\n"}, kKitNotPop3},
      {"greeting text ended by a lone LF first", {"\n+OK\r\n"}, kKitNotPop3},
      {"USER reply neither + nor -", {ok, " +OK\r\n"}, kKitNotPop3},
      {"PASS reply neither + nor -", {ok, ok, "*\r\n"}, kKitNotPop3},
      // The server keeps the connection open: the kit must give up at the full buffer by itself.
      {"line without CR filling the buffer", {longLine}, kKitNotPop3},
      {"PASS reply without CR filling the buffer", {ok, ok, longLine}, kKitNotPop3},
  };
  for (const Case& c : cases) {
    FakePop3Server server(c.replies);
    EXPECT_EQ(c.result, ChangePassword(At(server.port()), "john", "pw", "np")) << c.name;
    server.Received();
  }
}

// A server that stops answering, or answers a byte at a time, holds an exchange no longer than its
// deadline (here a short one); what was sent before it stopped decides the result.
TEST(KitExchangeTest, ServersThatStallEndAtTheDeadline) {
  const std::string ok = "+OK\r\n";
  const char S = FakePop3Server::kSilence;
  const std::string trickle = std::string(1, FakePop3Server::kTrickle) + "+OK " + std::string(200, 'x');
  struct Case {
    const char* name;
    bool password;  // ChangePassword, else ChangeForwarding (clear)
    std::vector<std::string> replies;
    int result;
    const char* sent;
  } cases[] = {
      {"accepts and never greets", true, {std::string(1, S)}, kKitTimedOut, ""},
      {"greeting a byte at a time", true, {trickle}, kKitTimedOut, ""},
      {"stops after USER", true, {ok, std::string(1, S)}, kKitTimedOut, "USER john\r\n"},
      {"stops in the middle of the PASS reply", true, {ok, ok, "+O" + std::string(1, S)}, kKitTimedOut,
       "USER john\r\nPASS pw\r\n"},
      {"stops after the second CHPW", true, {ok, ok, ok, ok, std::string(1, S)}, kKitChangeUnknown,
       "USER john\r\nPASS pw\r\nCHPW np\r\nCHPW np\r\n"},
      // The change was confirmed: a QUIT left unanswered changes nothing.
      {"never answers QUIT after the change", true, {ok, ok, ok, ok, "+OK changed\r\n", std::string(1, S)},
       kKitDone, "USER john\r\nPASS pw\r\nCHPW np\r\nCHPW np\r\nQUIT\r\n"},
      {"stops after CHFW", false, {ok, ok, ok, std::string(1, S)}, kKitChangeUnknown,
       "USER john\r\nPASS pw\r\nCHFW\r\n"},
  };
  for (const Case& c : cases) {
    FakePop3Server server(c.replies);
    KitServer at = At(server.port());
    at.limits.deadline = std::chrono::milliseconds(300);
    const int result = c.password ? ChangePassword(at, "john", "pw", "np") : ChangeForwarding(at, "john", "pw", nullptr);
    EXPECT_EQ(c.result, result) << c.name;
    EXPECT_EQ(c.sent, server.Received()) << c.name;
  }
}

// The cancel flag ends an exchange whose server has stopped answering, however long its deadline.
TEST(KitExchangeTest, CancelEndsAStalledExchange) {
  const std::string ok = "+OK\r\n";
  const char S = FakePop3Server::kSilence;
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    int result;
  } cases[] = {
      {"before the greeting", {std::string(1, S)}, kKitCancelled},
      {"after PASS", {ok, ok, std::string(1, S)}, kKitCancelled},
      {"after the first CHPW", {ok, ok, ok, std::string(1, S)}, kKitChangeUnknown},
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel{false};
    FakePop3Server server(c.replies, [&] { cancel.store(true); });
    KitServer at = At(server.port());
    at.limits = KitLimits{std::chrono::minutes(10), &cancel};
    EXPECT_EQ(c.result, ChangePassword(at, "john", "pw", "np")) << c.name;
    server.Received();
  }
}

TEST(KitExchangeTest, LongestLineAndLoneLineFeedsAreReplies) {
  struct Case {
    const char* name;
    std::string greeting;
  } cases[] = {
      {"buffer full up to the CR", std::string(KitReplyLine::kBufferSize - 1, '+') + "\r\n"},
      {"lone LF ends the text, not the line", "+OK\nmore text\r\n"},
  };
  for (const Case& c : cases) {
    FakePop3Server server({c.greeting});
    EXPECT_EQ(kKitDone, ChangePassword(At(server.port()), "john", "pw", "np")) << c.name;
    EXPECT_EQ("USER john\r\nPASS pw\r\nCHPW np\r\nCHPW np\r\nQUIT\r\n", server.Received()) << c.name;
  }
}

TEST(KitExchangeTest, NameLookup) {
  FakePop3Server server({"+OK\r\n"});
  FakeLookup lookup;
  FakeLookup::Answer("pop.kit.test", {INADDR_LOOPBACK});
  EXPECT_EQ(kKitDone, ChangePassword(KitServer{"pop.kit.test", server.port(), Fake}, "john", "pw", "np"));
  EXPECT_EQ(std::vector<std::string>{"pop.kit.test"}, FakeLookup::Asked());
  server.Received();

  EXPECT_EQ(kKitUnknownHost, ChangePassword(KitServer{"unknown.kit.test", 110, Fake}, "john", "pw", "np"));
  EXPECT_EQ((std::vector<std::string>{"pop.kit.test", "unknown.kit.test"}), FakeLookup::Asked());
}

// A name service that never answers: the lookup ends by the exchange's deadline or within a moment of
// the cancel flag, and the lookup the library cannot cancel is left with its own storage, freed once
// the library has finished it.
TEST(KitExchangeTest, NameLookupThatNeverEndsIsGivenUp) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    milliseconds deadline;
    milliseconds cancelAfter;  // 0: never
    int result;
  } cases[] = {
      {"deadline", milliseconds(300), milliseconds(0), kKitLookupTimedOut},
      {"cancel", minutes(10), milliseconds(200), kKitCancelled},
  };
  for (const Case& c : cases) {
    FakeLookup lookup;
    FakeLookup::Stall();
    std::atomic<bool> cancel{false};
    std::thread canceller;
    if (c.cancelAfter.count() > 0) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(c.cancelAfter);
        cancel.store(true);
      });
    }
    const auto start = steady_clock::now();
    EXPECT_EQ(c.result, ChangePassword(KitServer{"silent.kit.test", 110, Fake, KitLimits{c.deadline, &cancel}},
                                       "john", "pw", "np"))
        << c.name;
    const auto took = steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    const auto due = c.cancelAfter.count() > 0 ? c.cancelAfter : c.deadline;
    EXPECT_LT(took, due + seconds(1)) << c.name;
    EXPECT_EQ(1u, KitLookupsLeft()) << c.name << ": the lookup the library still runs is kept";
    FakeLookup::Release();
    EXPECT_EQ(0u, KitLookupsLeft()) << c.name << ": a finished lookup is freed";
  }
}

// A server whose accept queue is full drops the connect's SYN: the connect ends by the deadline or
// within a moment of the cancel flag.
TEST(KitExchangeTest, ConnectThatIsNeverAnsweredIsGivenUp) {
  using namespace std::chrono;
  BlackholeListener blackhole;
  ASSERT_TRUE(blackhole.full());
  struct Case {
    const char* name;
    milliseconds deadline;
    bool cancel;
    int result;
  } cases[] = {
      {"deadline", milliseconds(300), false, kKitTimedOut},
      {"cancel", minutes(10), true, kKitCancelled},
  };
  for (const Case& c : cases) {
    std::atomic<bool> cancel{false};
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(200));
        cancel.store(true);
      });
    }
    const auto start = steady_clock::now();
    EXPECT_EQ(c.result, ChangePassword(KitServer{"127.0.0.1", blackhole.port(), NoLookup,
                                                 KitLimits{c.deadline, &cancel}},
                                       "john", "pw", "np"))
        << c.name;
    const auto took = steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(took, (c.cancel ? milliseconds(200) : c.deadline) + seconds(1)) << c.name;
  }
}

TEST(KitExchangeTest, NothingListeningIsAFailedConnect) {
  uint16_t port;
  {
    FakePop3Server server({"+OK\r\n"});
    port = server.port();
    EXPECT_EQ(kKitDone, ChangePassword(At(port), "u", "p", "n"));
    server.Received();
  }  // the listening socket is closed now
  EXPECT_EQ(kKitConnectFailed, ChangePassword(At(port), "u", "p", "n"));
}

TEST(KitExchangeTest, ControlCharactersAreRefusedBeforeConnecting) {
  const KitForwardAddress bad{"bob\r\nDELE 1", "example.net"};
  const KitServer server{"kit.test", 110, NoLookup};
  struct Case {
    const char* name;
    int result;
  } cases[] = {
      {"user", ChangePassword(server, "john\nPASS x", "pw", "np")},
      {"password", ChangePassword(server, "john", "pw\r\nDELE 1", "np")},
      {"new password", ChangePassword(server, "john", "pw", "np\x7f")},
      {"forwarding password", ChangeForwarding(server, "john", "p\tw", nullptr)},
      {"forwarding address", ChangeForwarding(server, "john", "pw", &bad)},
      {"server name with a NUL",
       ChangePassword({std::string("kit.test\0evil.test", 18), 110, NoLookup}, "john", "pw", "np")},
      {"server name with a line end", ChangePassword({"kit.test\r\nx", 110, NoLookup}, "john", "pw", "np")},
  };
  for (const Case& c : cases) EXPECT_EQ(kKitFieldRefused, c.result) << c.name;
}


// Lookups with the system's resolver from several threads, given up by deadlines as short as the
// lookup itself: none touches freed memory, and none is left once the library is done.
TEST(KitExchangeTest, ConcurrentLookupsGivenUpByTheirDeadlinesLeaveNothingBehind) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        KitServer server{"localhost", 9, {}, {std::chrono::milliseconds((i + t) % 3), nullptr}};
        ChangePassword(server, "john", "pw", "np");
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(SpinUntil([] { return KitLookupsLeft() == 0; }));
}

}  // namespace
