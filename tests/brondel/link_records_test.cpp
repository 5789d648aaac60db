// Golden bytes of the record types the administration commands carry, in the engine's and the
// console's direction: the two ends must agree field for field, and secrets must travel only where
// they are meant to (a mailbox password only towards the engine, the administration password never).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "DataItemStream.h"
#include "SendToList.h"
#include "SocketObject.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "Ostrel/shared/VirtualAgentParameters.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the item in the mode and returns the bytes sent.
Bytes Written(GenericDatabaseItem* item, int32_t mode) {
  // Writes through a SocketObject on one end of a connected local socket pair, then drains the
  // other end without blocking until recv returns 0 or -1; WriteItem has returned by then, so the
  // loop collects what it put in the pair's buffer.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  SmartRef<SocketObject> sock(new SocketObject());
  sock->SetTimeout(5000);
  if (sock->Attach(fds[0], 0x7F000001) != 0) std::abort();
  DataItemStream out(sock.Get(), mode);
  EXPECT_EQ(out.WriteItem(item, true), 0);
  Bytes bytes;
  uint8_t buf[8192];
  for (;;) {
    const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  close(fds[1]);
  return bytes;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One length byte, then the characters with no terminator: Text("alice") is 05 'a' 'l' 'i' 'c'
// 'e', and Text("") is a single 00. The length byte is the size cut to 8 bits, so the helper fits
// strings of up to 255 bytes.
Bytes Text(const std::string& s) {
  Bytes b(s.size() + 1);
  b[0] = static_cast<uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
// Four bytes, most significant first: Num(1000) is 00 00 03 E8.
Bytes Num(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

TEST(LinkRecords, MailboxPasswordTravelsOnlyTowardsTheEngine) {
  SmartRef<UserItem> u(new UserItem());
  u->userId = 7;
  u->SetName("alice");
  u->SetPassword("s3cret");
  u->fullName = strdup("Alice");
  u->maxSize = 1000;
  u->maxDay = 30;
  u->userFlag = 0x8000;
  u->messageCount = 4;
  // The fields after the password: full name, two empty texts for fields left unset, then maxSize,
  // maxDay and userFlag; messageCount comes after these.
  const Bytes common = Concat({Text("Alice"), Text(""), Text(""), Num(1000), Num(30), Num(0x8000)});
  // In Engine mode the password is left out entirely; in Console mode it is written as a text
  // right after the name.
  EXPECT_EQ(Written(u.Get(), DataItemStream::Engine),
            Concat({Num(7), Text("alice"), common, Num(4)}));
  EXPECT_EQ(Written(u.Get(), DataItemStream::Console),
            Concat({Num(7), Text("alice"), Text("s3cret"), common, Num(4)}));
}

TEST(LinkRecords, JobsAndVirtualHostsCarryEveryFieldBothWays) {
  SmartRef<SendListItem> job(new SendListItem());
  job->MSGID1 = 1;
  job->MSGID2 = 2;
  job->MSGID3 = 3;
  job->JOBID = 44;
  job->FROMUSER = strdup("a");
  job->FROMHOST = strdup("b.org");
  job->TOUSER = strdup("c");
  job->TOHOST = strdup("d.org");
  const Bytes jobBytes =
      Concat({Num(1), Num(2), Num(3), Num(44), Text("a"), Text("b.org"), Text("c"), Text("d.org")});

  SmartRef<VirtualHostItem> host(new VirtualHostItem());
  host->HOSTTOKEN = 9;
  host->HOSTNAME = strdup("v.test");
  host->FLAGS = 1;
  host->FWDHOST = strdup("relay.test");
  // The empty text is the host field left unset, while the mailbox record below writes its unset
  // number as Num(0).
  const Bytes hostBytes = Concat({Num(9), Text("v.test"), Num(1), Text(""), Text("relay.test")});

  SmartRef<VirtualMailboxItem> box(new VirtualMailboxItem());
  box->HOSTTOKEN = 9;
  box->USERNAME = strdup("info");
  box->FWDUSER = strdup("desk");
  box->FWDHOST = strdup("x.org");
  const Bytes boxBytes = Concat({Num(9), Text("info"), Num(0), Text("desk"), Text("x.org")});

  // Each of the three records must give the same bytes in both modes.
  for (int32_t mode : {DataItemStream::Engine, DataItemStream::Console}) {
    EXPECT_EQ(Written(job.Get(), mode), jobBytes) << mode;
    EXPECT_EQ(Written(host.Get(), mode), hostBytes) << mode;
    EXPECT_EQ(Written(box.Get(), mode), boxBytes) << mode;
  }
}

TEST(LinkRecords, SettingsRecordLeavesTheAdministrationPasswordOut) {
  SmartRef<VirtualAgentParameters> p(new VirtualAgentParameters());
  const uint8_t digest[16] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
                              0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // Taken in Engine mode before the digest is set; both modes must match it afterwards, and the
  // digest's first four bytes may appear nowhere in the output.
  Bytes without = Written(p.Get(), DataItemStream::Engine);
  p->BrondelAdminPassword.Assign(digest, sizeof digest);
  for (int32_t mode : {DataItemStream::Engine, DataItemStream::Console}) {
    Bytes with = Written(p.Get(), mode);
    EXPECT_EQ(with, without) << mode;
    EXPECT_EQ(std::search(with.begin(), with.end(), digest, digest + 4), with.end()) << mode;
  }
}

}  // namespace
