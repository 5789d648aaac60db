// The member table of IServerSite that operator tools call by name, the arguments built from
// command-line texts, and the owner-only control socket those calls travel over.
#include <gtest/gtest.h>
#include <poll.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "platform/com/ControlLink.h"
#include "platform/com/ServerSiteMembers.h"
#include "platform/com/ServerSiteProxy.h"
#include "support/ScopedTempDir.h"

namespace {

using namespace std::chrono_literals;

TEST(ServerSiteMembers, EveryMemberOnceInDispatchOrderFoundByNameWithoutCase) {
  const auto& members = ServerSiteMembers();
  ASSERT_EQ(members.size(), size_t(kServerSiteMemberCount));
  std::set<std::string> names;
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].dispId, int32_t(i + 1)) << members[i].name;
    EXPECT_TRUE(names.insert(members[i].name).second) << members[i].name;
    // The usage line names every argument given on a command line.
    size_t named = 0;
    for (const char* p = members[i].argNames; *p; ++p) named += *p == ' ';
    if (*members[i].argNames) ++named;
    EXPECT_EQ(named, CommandLineArgCount(members[i])) << members[i].name;
  }
  EXPECT_EQ(FindServerSiteMember("MailingListAddMember")->dispId, kDispMailingListAddMember);
  EXPECT_EQ(FindServerSiteMember("flushqueuedjobs")->dispId, kDispFlushQueuedJobs);
  EXPECT_EQ(FindServerSiteMember("Flush"), nullptr);
  EXPECT_EQ(FindServerSiteMember(""), nullptr);
}

TEST(ServerSiteMembers, ArgumentsFromText) {
  const struct Case {
    const char* member;
    std::vector<std::string> texts;
    bool ok;
    ComArgs in;
    const char* error;
  } cases[] = {
      {"MailingListAddMember",
       {"news", "bob", ""},
       true,
       {ComValue::Str("news"), ComValue::Str("bob"), ComValue::Str("")},
       ""},
      {"VhServerDelete", {"-1"}, true, {ComValue::Int(-1)}, ""},
      {"VhServerDelete", {"0x10"}, true, {ComValue::Int(16)}, ""},
      {"MailboxLogout",
       {"alice", "4294967295"},
       true,
       {ComValue::Str("alice"), ComValue::UInt(0xFFFFFFFFu)},
       ""},
      {"VhServerDelete", {"4294967296"}, false, {}, "'4294967296' is not a number"},
      {"VhServerDelete", {"-2147483649"}, false, {}, "'-2147483649' is not a number"},
      {"VhServerDelete", {"12abc"}, false, {}, "'12abc' is not a number"},
      {"VhServerDelete", {""}, false, {}, "'' is not a number"},
      {"VhServerDelete", {}, false, {}, "VhServerDelete takes 1 argument (TOKEN)"},
      {"MailingListRemoveMember",
       {"news"},
       false,
       {},
       "MailingListRemoveMember takes 3 arguments (LIST MAILBOX DOMAIN)"},
      {"FlushQueuedJobs", {"x"}, false, {}, "FlushQueuedJobs takes 0 arguments"},
      // The word that confirms a held synchronisation may be left out.
      {"SyncWindowsMailboxes", {}, true, {}, ""},
      {"SyncWindowsMailboxes", {"confirm"}, true, {ComValue::Str("confirm")}, ""},
      {"SyncWindowsMailboxes",
       {"confirm", "x"},
       false,
       {},
       "SyncWindowsMailboxes takes 0 or 1 argument ([confirm])"},
      // The mailbox description of MbAdd is no value, never given on the command line.
      {"MbAdd", {}, true, {ComValue{}}, ""},
  };
  for (const Case& c : cases) {
    ComArgs in;
    std::string error;
    EXPECT_EQ(c.ok, MemberArgsFromText(*FindServerSiteMember(c.member), c.texts, in, error)) << c.member;
    if (c.ok) {
      EXPECT_EQ(c.in, in) << c.member;
    }
    EXPECT_EQ(c.error, error) << c.member;
  }
}

class ControlLinkTest : public ::testing::Test {
 protected:
  ScopedTempDir dir;
  std::string path = dir.path() + "/run/qsite-vhTest.sock";
};

TEST_F(ControlLinkTest, OwnerOnlySocketCarriesOneRequestAndOneAnswer) {
  std::string error;
  const int listener = ControlListen(path, error);
  ASSERT_GE(listener, 0) << error;
  struct stat st{};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((dir.path() + "/run").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);

  // A second listener on the same path is refused while the first one listens.
  EXPECT_EQ(kControlInUse, ControlListen(path, error));
  EXPECT_NE(error.find("another process listens"), std::string::npos) << error;
  // Its probe was a connection that ends without a request.
  const int probe = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(probe, 0);
  std::vector<std::string> nothing;
  EXPECT_FALSE(ControlReceive(probe, nothing, 5000));
  ::close(probe);

  const std::vector<std::string> request{"MailingListAddMember", "news", "", std::string("a\0b\n", 4)};
  std::thread caller([&] {
    std::string e;
    const int fd = ControlConnect(path, e, 5000);
    ASSERT_GE(fd, 0) << e;
    std::vector<std::string> answer;
    EXPECT_TRUE(ControlSend(fd, request));
    EXPECT_TRUE(ControlReceive(fd, answer, 5000));
    EXPECT_EQ(answer, (std::vector<std::string>{"0", "", "1"}));
    ::close(fd);
  });
  const int served = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(served, 0);  // not an assertion: the caller thread is joined on every path
  EXPECT_TRUE(ControlPeerIsOwner(served));
  std::vector<std::string> received;
  EXPECT_TRUE(ControlReceive(served, received, 5000));
  EXPECT_EQ(request, received);
  EXPECT_TRUE(ControlSend(served, {"0", "", "1"}));
  caller.join();
  ::close(served);
  ::close(listener);
}

// A process that listens and takes no connection (its queue full): a caller's connect ends by its
// time-out, saying so, and a second listener still finds the path in use.
TEST_F(ControlLinkTest, ListenerThatTakesNothingHoldsNoCaller) {
  std::string error;
  const int listener = ControlListen(path, error);
  ASSERT_GE(listener, 0) << error;
  ASSERT_EQ(0, ::listen(listener, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(0, ::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(kControlNotTaken, ControlConnect(path, error, 300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1300));
  EXPECT_EQ("the process listening on " + path + " took no connection within 1 second", error);
  EXPECT_EQ(kControlInUse, ControlListen(path, error));
  ::close(queued);
  ::close(listener);
}

TEST_F(ControlLinkTest, SocketLeftBehindIsReplacedAndOtherFilesAreNot) {
  std::string error;
  const int first = ControlListen(path, error);
  ASSERT_GE(first, 0) << error;
  ::close(first);  // the file stays, as after a crash
  const int second = ControlListen(path, error);
  EXPECT_GE(second, 0) << error;
  if (second >= 0) ::close(second);

  const std::string plain = dir.path() + "/run/plain";
  FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  EXPECT_EQ(-1, ControlListen(plain, error));
  EXPECT_EQ(error, plain + " exists and is not a socket");

  ASSERT_EQ(0, ::chmod((dir.path() + "/run").c_str(), 0777));
  EXPECT_EQ(-1, ControlListen(path, error)) << "a folder others may write to";
  EXPECT_EQ(-1, ControlListen(dir.path() + "/" + std::string(120, 'x'), error));
  EXPECT_NE(error.find("too long"), std::string::npos) << error;
}

// A process that listens but has stopped accepting (stopped, or busy with one call while others
// queue up): a caller gives up within its wait instead of hanging in connect, and a new listener
// takes that process for one that runs rather than taking its socket over.
TEST_F(ControlLinkTest, AListenerThatAcceptsNothingIsGivenUpWithinTheWait) {
  std::string error;
  ASSERT_EQ(0, ::mkdir((dir.path() + "/run").c_str(), 0700));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 0));
  std::vector<int> queued;  // the listener's queue, filled
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());

  auto caller = std::async(std::launch::async, [&] {
    std::string e;
    const int fd = ControlConnect(path, e, 200);
    if (fd >= 0) ::close(fd);
    return std::make_pair(fd, e);
  });
  auto second = std::async(std::launch::async, [&] {
    std::string e;
    const int fd = ControlListen(path, e);
    if (fd >= 0) ::close(fd);
    return std::make_pair(fd, e);
  });
  ServerSiteProxy site;
  site.Raw().SetCallTimeout(200);
  auto proxy = std::async(std::launch::async, [&] { return site.Raw().Connect(path, "x", "y"); });
  const bool ended = caller.wait_for(10s) == std::future_status::ready &&
                     second.wait_for(10s) == std::future_status::ready &&
                     proxy.wait_for(10s) == std::future_status::ready;
  ::close(listener);  // ends a connect that still waits
  for (int fd : queued) ::close(fd);
  ASSERT_TRUE(ended) << "a connect waited past its time";
  const auto [fd, text] = caller.get();
  EXPECT_EQ(kControlNotTaken, fd);
  EXPECT_EQ("the process listening on " + path + " took no connection within 1 second", text);
  const auto [listened, listenError] = second.get();
  EXPECT_EQ(kControlInUse, listened) << listenError;
  EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, proxy.get());
  struct stat st{};
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << "the socket of the process there was taken over";
}

TEST_F(ControlLinkTest, FramesBeyondTheBoundsOrCutShortAreRefused) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  EXPECT_FALSE(ControlSend(pair[0], std::vector<std::string>(kControlMaxTexts + 1, "x")));
  EXPECT_FALSE(ControlSend(pair[0], {std::string(kControlMaxText + 1, 'x')}));

  const struct {
    const char* name;
    std::string bytes;
  } frames[] = {
      {"too many texts", std::string("\x41\x00\x00\x00", 4)},
      {"text too long", std::string("\x01\x00\x00\x00\x01\x00\x01\x00", 8)},
      {"cut short", std::string("\x02\x00\x00\x00\x01\x00\x00\x00x", 9)},
  };
  for (const auto& frame : frames) {
    int link[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, link));
    ASSERT_EQ(ssize_t(frame.bytes.size()), ::write(link[0], frame.bytes.data(), frame.bytes.size()));
    ::shutdown(link[0], SHUT_WR);
    std::vector<std::string> texts;
    EXPECT_FALSE(ControlReceive(link[1], texts, 5000)) << frame.name;
    ::close(link[0]);
    ::close(link[1]);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

// A message whose bytes come one every 50 ms, each well within the time-out, is still given up when
// the whole message has not come by its one deadline.
TEST_F(ControlLinkTest, AMessageTrickledInEndsAtItsDeadline) {
  int link[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, link));
  const std::string frame = std::string("\x01\x00\x00\x00\x64\x00\x00\x00", 8) + std::string(100, 'x');
  std::thread sender([&] {
    for (char c : frame) {
      if (::send(link[0], &c, 1, MSG_NOSIGNAL) != 1) return;
      pollfd p{link[0], POLLIN, 0};
      if (::poll(&p, 1, 50) != 0) return;  // the reader closed its end
    }
  });
  std::vector<std::string> texts;
  EXPECT_FALSE(ControlReceive(link[1], texts, 300));
  ::shutdown(link[1], SHUT_RDWR);
  sender.join();
  ::close(link[0]);
  ::close(link[1]);
}

}  // namespace
