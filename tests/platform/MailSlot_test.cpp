// Monitor mailslots over Unix datagram sockets: round trips, stale sockets left by a killed owner,
// a live owner refused, long names, modes, time-outs and a reader that has gone.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/mailslot/MailSlot.h"

namespace {

class MailSlotTest : public ::testing::Test {
protected:
  // Each test gets its own directory from mkdtemp, and QUORVEX_RUNTIME points the mailslots at it.
  // A slot name then becomes a socket under root_/mailslot, with each backslash turned into a
  // folder, as the first test checks.
  void SetUp() override {
    char tmpl[] = "/tmp/qv-mailslot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("QUORVEX_RUNTIME", root_.c_str(), 1);
  }
  // The directory comes from a fixed template, so it holds no single quote that could break the
  // quoted rm command.
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    unsetenv("QUORVEX_RUNTIME");
  }

  // Write takes the length in and hands back the count written through the same pointer. Success
  // needs a non-zero return and the whole text written.
  static bool Send(MailSlotClient& client, const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    return client.Write(text.data(), &length) != 0 && length == text.size();
  }
  // "<fail>" marks a failed read. No test sends that text, so it cannot be mistaken for a message.
  static std::string Receive(MailSlotServer& server) {
    char buffer[512];
    uint32_t length = sizeof buffer;
    if (!server.Read(buffer, &length)) return "<fail>";
    return std::string(buffer, length);
  }

  // Leaves a socket file behind as a killed owner would: bound, then closed without unlinking.
  void LeaveStaleSocket(const std::string& path) {
    std::string folder = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + folder + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit in sun_path with room left for its terminator, which the zeroed address
    // already supplies.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    struct stat st;
    // The socket file must still exist after close; that is the state a killed owner leaves
    // behind.
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));
  }

  std::string root_;
};

const char* kServerName = "Pemblor\\QuorvexMonitor\\Server\\mail_example_com";

// Messages are datagrams. A 33-byte record with embedded zero bytes, and an empty message, each
// arrive as one message in sending order.
TEST_F(MailSlotTest, RoundTripKeepsMessageBoundaries) {
  MailSlotServer server;
  ASSERT_EQ(server.Create(kServerName, true), 1) << server.GetLastError();
  EXPECT_EQ(std::string(server.GetName()),
            root_ + "/mailslot/Pemblor/QuorvexMonitor/Server/mail_example_com");
  MailSlotClient client;
  ASSERT_EQ(client.Open(kServerName), 1) << client.GetLastError();

  std::string record(33, '\0');
  record[16] = 1;
  record[17] = 2;
  ASSERT_TRUE(Send(client, record));
  ASSERT_TRUE(Send(client, "second"));
  ASSERT_TRUE(Send(client, ""));

  // maxSize starts at 7 so the test sees GetInfo overwrite it with 0.
  uint32_t next = 0, count = 0, maxSize = 7;
  ASSERT_NE(server.GetNextInfo(&next, &count), 0);
  // next is the size of the first waiting message, 33 bytes, and count is the three messages
  // queued.
  EXPECT_EQ(next, 33u);
  EXPECT_EQ(count, 3u);
  ASSERT_NE(server.GetInfo(&count, &maxSize), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(maxSize, 0u);  // no size limit
  server.DiscardAll();     // does nothing without a size limit
  EXPECT_EQ(Receive(server), record);
  EXPECT_EQ(Receive(server), "second");
  EXPECT_EQ(Receive(server), "");
  ASSERT_NE(server.GetNextInfo(&next, &count), 0);
  // Once the queue is empty, next reports kMailSlotNoMessage instead of a size.
  EXPECT_EQ(next, kMailSlotNoMessage);
  EXPECT_EQ(count, 0u);
}

// The second argument of Create chooses the mode: true gives 0600, owner only, and false gives
// 0660.
TEST_F(MailSlotTest, AdminsOnlySlotIsOwnerOnly) {
  MailSlotServer secure, plain;
  ASSERT_EQ(secure.Create("Slots\\Secure", true), 1);
  ASSERT_EQ(plain.Create("Slots\\Plain", false), 1);
  struct stat st;
  ASSERT_EQ(stat(secure.GetName(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(plain.GetName(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // No private binding folder is left behind.
  std::string cmd = "test -z \"$(ls -A '" + root_ + "/mailslot/Slots' | grep -v -e '^Secure' -e '^Plain')\"";
  // ls lists the Slots folder and grep drops names starting with Secure or Plain. test -z passes
  // only if nothing else was left there.
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST_F(MailSlotTest, StaleSocketFileIsReplaced) {
  std::string path = root_ + "/mailslot/Pemblor/QuorvexMonitor/Server/mail_example_com";
  LeaveStaleSocket(path);
  MailSlotClient client;
  // The file exists but nobody is bound to it, so connecting is refused with ECONNREFUSED, not
  // ENOENT.
  EXPECT_EQ(client.Open(kServerName), 0);  // nobody reads the stale socket
  EXPECT_EQ(client.GetLastError(), static_cast<uint32_t>(ECONNREFUSED));

  MailSlotServer server;
  // Create must replace the stale file instead of failing because the path exists.
  ASSERT_EQ(server.Create(kServerName, true), 1) << server.GetLastError();
  ASSERT_EQ(client.Open(kServerName), 1);
  ASSERT_TRUE(Send(client, "after stale"));
  EXPECT_EQ(Receive(server), "after stale");
}

TEST_F(MailSlotTest, LiveOwnerIsNotReplaced) {
  MailSlotServer first, second;
  ASSERT_EQ(first.Create(kServerName, true), 1);
  // The second Create must refuse while the first server still listens. Its handle stays at -1 and
  // the first server keeps working.
  EXPECT_EQ(second.Create(kServerName, true), 0);
  EXPECT_EQ(second.GetLastError(), static_cast<uint32_t>(EADDRINUSE));
  EXPECT_EQ(second.Handle(), -1);
  // The first owner still receives.
  MailSlotClient client;
  ASSERT_EQ(client.Open(kServerName), 1);
  ASSERT_TRUE(Send(client, "still mine"));
  EXPECT_EQ(Receive(first), "still mine");
  // Once it closes, the name is free again and the socket file is gone.
  first.Close();
  struct stat st;
  // Close removes the socket file, so the second server can then create the name.
  EXPECT_NE(stat((root_ + "/mailslot/Pemblor/QuorvexMonitor/Server/mail_example_com").c_str(), &st), 0);
  EXPECT_EQ(second.Create(kServerName, true), 1);
}

TEST_F(MailSlotTest, ClientOfMissingSlotFails) {
  MailSlotClient client;
  // No server has created this name, so Open fails with ENOENT, and a later Write on the unopened
  // client returns 0.
  EXPECT_EQ(client.Open("Pemblor\\QuorvexMonitor\\Client"), 0);
  EXPECT_EQ(client.GetLastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_EQ(client.Handle(), -1);
  uint32_t length = 3;
  EXPECT_EQ(client.Write("abc", &length), 0);
}

TEST_F(MailSlotTest, WriteAfterReaderLeftFailsAndReopenRecovers) {
  auto server = std::make_unique<MailSlotServer>();
  ASSERT_EQ(server->Create("Mon\\Client", false), 1);
  MailSlotClient client;
  ASSERT_EQ(client.Open("Mon\\Client"), 1);
  // Destroying the server closes its socket, so the next write from the still-open client fails.
  server.reset();
  EXPECT_FALSE(Send(client, "lost"));
  server = std::make_unique<MailSlotServer>();
  ASSERT_EQ(server->Create("Mon\\Client", false), 1);
  // The new server has a fresh socket. The client's old connection does not reach it until Open is
  // called again.
  EXPECT_FALSE(Send(client, "old connection"));
  ASSERT_EQ(client.Open("Mon\\Client"), 1);
  ASSERT_TRUE(Send(client, "reopened"));
  EXPECT_EQ(Receive(*server), "reopened");
}

// The 150-character last part makes the full path longer than the 108-byte sun_path of a Linux
// socket address, so that path alone cannot be bound. Create must still leave a socket file at the
// full path with mode 0600, and a client must reach it.
TEST_F(MailSlotTest, NamesLongerThanASocketAddressWork) {
  std::string name = "Pemblor\\QuorvexMonitor\\Server\\" + std::string(150, 's');
  MailSlotServer server;
  ASSERT_EQ(server.Create(name.c_str(), true), 1) << server.GetLastError();
  EXPECT_GT(std::strlen(server.GetName()), 108u);
  struct stat st;
  ASSERT_EQ(stat(server.GetName(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  MailSlotClient client;
  ASSERT_EQ(client.Open(name.c_str()), 1) << client.GetLastError();
  ASSERT_TRUE(Send(client, "long"));
  EXPECT_EQ(Receive(server), "long");
}

TEST_F(MailSlotTest, UnsafeNamesAreRefused) {
  // Each name must be refused with EINVAL: empty, a .. part, an empty part between two
  // backslashes, a forward slash, a . part and a trailing backslash.
  for (const char* name : {"", "..\\x", "a\\..\\b", "a\\\\b", "a/b", "a\\.", "trailing\\"}) {
    MailSlotServer server;
    EXPECT_EQ(server.Create(name, true), 0) << name;
    EXPECT_EQ(server.GetLastError(), static_cast<uint32_t>(EINVAL)) << name;
  }
}

TEST_F(MailSlotTest, ReadTimeoutAndTooSmallBuffer) {
  MailSlotServer server;
  ASSERT_EQ(server.Create("T\\Slot", false), 1);
  // A time-out of 0 makes Read return at once with ETIMEDOUT when no message waits.
  ASSERT_NE(server.SetReadTimeout(0), 0);
  char buffer[4];
  uint32_t length = sizeof buffer;
  EXPECT_EQ(server.Read(buffer, &length), 0);
  EXPECT_EQ(server.GetLastError(), static_cast<uint32_t>(ETIMEDOUT));

  MailSlotClient client;
  ASSERT_EQ(client.Open("T\\Slot"), 1);
  ASSERT_TRUE(Send(client, "too long"));
  length = sizeof buffer;
  // The 8-byte message does not fit the 4-byte buffer. Read fails with EMSGSIZE and leaves the
  // message queued, so the 512-byte read in Receive then gets it whole.
  EXPECT_EQ(server.Read(buffer, &length), 0);
  EXPECT_EQ(server.GetLastError(), static_cast<uint32_t>(EMSGSIZE));
  EXPECT_EQ(Receive(server), "too long");  // the message stays for a larger buffer
}

// With no time-out set, Read blocks until the writer thread's message arrives. The server exists
// before the thread starts, so the thread's Open cannot run ahead of Create.
TEST_F(MailSlotTest, ReadWaitsForAMessageWithoutTimeLimit) {
  MailSlotServer server;
  ASSERT_EQ(server.Create("T\\Wait", false), 1);
  std::thread writer([] {
    MailSlotClient client;
    if (client.Open("T\\Wait")) {
      uint32_t length = 5;
      client.Write("hello", &length);
    }
  });
  EXPECT_EQ(Receive(server), "hello");
  writer.join();
}

TEST_F(MailSlotTest, CloseFromAnotherThreadEndsABlockedRead) {
  MailSlotServer server;
  ASSERT_EQ(server.Create("T\\Stop", false), 1);
  // The reader expects a failed read, since Close ends its wait and no message is ever sent.
  std::thread reader([&] { EXPECT_EQ(Receive(server), "<fail>"); });
  // The reader may or may not be inside its wait yet; either way it must come back.
  server.Close();
  reader.join();
}

}  // namespace
