// The external-module commands (codes 100 to 103) byte for byte at both ends: the engine's session
// against a raw client, the console's client against a scripted server; then the client against the
// engine, with names folded to lower case and refusals for duplicates and unknown names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "ExtModuleBase.h"
#include "MD5.h"
#include "Pause.h"
#include "RC6.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/server/VirtualAgent.h"
#include "support/RawPeer.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One length byte followed by the characters, with no terminator.
Bytes Text(const std::string& t) {
  Bytes b(t.size() + 1);
  b[0] = uint8_t(t.size());
  std::copy(t.begin(), t.end(), b.begin() + 1);
  return b;
}
// 4 bytes, high byte first; Code below gives 2 bytes in the same order.
Bytes Num(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Code(uint16_t c) { return {uint8_t(c >> 8), uint8_t(c)}; }
// A module record as the link carries it: USER, MODULEPATH, CMDLINE, FLAG.
Bytes Record(const std::string& name, const std::string& path, const std::string& args, uint32_t flag) {
  return Cat({Text(name), Text(path), Text(args), Num(flag)});
}

// A null argument leaves its field null. The caller takes ownership of the item, and these tests
// wrap it in a SmartRef.
ExtModuleBaseItem* NewModule(const char* name, const char* path, const char* args, int32_t flag) {
  auto* m = new ExtModuleBaseItem();
  m->USER = name ? strdup(name) : nullptr;
  m->MODULEPATH = path ? strdup(path) : nullptr;
  m->CMDLINE = args ? strdup(args) : nullptr;
  m->FLAG = flag;
  return m;
}

class ModuleCommandsEngineTest : public ::testing::Test {
 protected:
  // Set in the constructor, after the engine member exists, and cleared in the destructor.
  ModuleCommandsEngineTest() { SiteKeyPath = "SOFTWARE\\Quorvex3\\" + m_engine.SiteName(); }
  ~ModuleCommandsEngineTest() override { SiteKeyPath.clear(); }
  void SetUp() override { AdminHarness::SetStoredPassword("adminpw"); }

  // Greeting and login on a raw connection.
  void LogIn(RawConnection& c) {
    // The greeting is 12 bytes, with the challenge in bytes 8 to 11, high byte first. A reply of 0
    // means logged in.
    ASSERT_TRUE(c.Connect(m_harness.port()));
    Bytes greeting = c.Read(12);
    ASSERT_EQ(greeting.size(), 12u);
    const uint32_t challenge = uint32_t(greeting[8]) << 24 | uint32_t(greeting[9]) << 16 |
                               uint32_t(greeting[10]) << 8 | greeting[11];
    c.Send(m_harness.LoginAnswer(challenge, "adminpw"));
    ASSERT_EQ(c.ReadU16(), 0);
  }
  // The module table the engine's session edits, read directly for the checks.
  ExtModuleBase& table() { return GlobalVirtualAgent->ExternalModuleTable(); }

  EngineFixture m_engine;
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  AdminHarness m_harness;
};

// Names are stored and listed in lower case, and they match without case on add, update and
// delete. Blank or empty names are refused. The other fields are kept exactly as sent, blanks and
// quotes included.
TEST_F(ModuleCommandsEngineTest, EngineAnswersEachCodeByteForByte) {
  RawConnection c;
  ASSERT_NO_FATAL_FAILURE(LogIn(c));
  struct Step {
    const char* what;
    Bytes request;
    Bytes reply;
  } steps[] = {
      {"empty list", Code(100), Num(0)},
      {"add", Cat({Code(101), Record("Robot", "/usr/bin/tee", "-a \"/tmp/x y\"", 5)}), Code(0)},
      {"add again, other case", Cat({Code(101), Record("ROBOT", "/bin/cat", "", 0)}), Code(1)},
      {"add without a name", Cat({Code(101), Record("  ", "/bin/cat", "", 0)}), Code(1)},
      {"list", Code(100), Cat({Num(1), Record("robot", "/usr/bin/tee", "-a \"/tmp/x y\"", 5)})},
      {"update", Cat({Code(103), Record("Robot", "/bin/cat", "", 7)}), Code(0)},
      {"update unknown", Cat({Code(103), Record("nobody", "/bin/cat", "", 7)}), Code(1)},
      {"list after update", Code(100), Cat({Num(1), Record("robot", "/bin/cat", "", 7)})},
      {"delete by another case", Cat({Code(102), Text("ROBOT")}), Code(0)},
      {"delete again (nothing to delete)", Cat({Code(102), Text("robot")}), Code(1)},
      {"delete without a name", Cat({Code(102), Text("")}), Code(1)},
      {"list at the end", Code(100), Num(0)},
  };
  // Each reply is read at exactly its expected length, so any extra or missing byte shows up at a
  // later step.
  for (const Step& s : steps) {
    ASSERT_TRUE(c.Send(s.request)) << s.what;
    EXPECT_EQ(c.Read(s.reply.size()), s.reply) << s.what;
  }
  // Nothing more was sent than each reply.
  c.SendU16(9999);
  uint8_t extra = 0;
  // recv returns 0 once the engine closes the connection, or a negative value on error; a positive
  // value would mean extra bytes were waiting.
  EXPECT_LE(::recv(c.fd(), &extra, 1, 0), 0);
  // 1 means no module by that name remains.
  EXPECT_EQ(table().NameExists("robot"), 1);
}

// What the table cannot keep is refused and leaves the table as it was: a name wider than its column
// (it would be kept cut, so mail to the name given never reaches the module) and the deletion of a
// name no module has.
TEST_F(ModuleCommandsEngineTest, WhatTheTableCannotKeepIsRefused) {
  RawConnection c;
  ASSERT_NO_FATAL_FAILURE(LogIn(c));
  // A name exactly kNameWidth wide fits; one character more is refused.
  const std::string widest(ExtModuleBase::kNameWidth, 'w'), tooWide(ExtModuleBase::kNameWidth + 1, 'w');
  const struct Step {
    const char* what;
    Bytes request;
    Bytes reply;
  } steps[] = {
      {"add", Cat({Code(101), Record("keep", "/bin/cat", "", 0)}), Code(0)},
      {"delete a name no module has", Cat({Code(102), Text("nosuchmodule")}), Code(1)},
      {"add a name wider than the column", Cat({Code(101), Record(tooWide, "/bin/cat", "", 0)}), Code(1)},
      {"list: nothing changed", Code(100), Cat({Num(1), Record("keep", "/bin/cat", "", 0)})},
      {"add the widest name", Cat({Code(101), Record(widest, "/bin/cat", "", 0)}), Code(0)},
      {"list: the widest name whole", Code(100),
       Cat({Num(2), Record("keep", "/bin/cat", "", 0), Record(widest, "/bin/cat", "", 0)})},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(c.Send(s.request)) << s.what;
    EXPECT_EQ(c.Read(s.reply.size()), s.reply) << s.what;
  }
}

// Runs the console's client against the engine. The exchange result and the server's status are
// separate: the second add completes with 0, but LastStatus is 1 because the name already exists.
TEST_F(ModuleCommandsEngineTest, ClientAndEngineAgree) {
  ServerStub stub(m_harness.linkKey());
  ASSERT_EQ(stub.Connect(m_harness.address().c_str(), "adminpw"), 0);
  SmartRef<ExtModuleBaseItem> robot(NewModule("Robot", "/usr/bin/tee", "/tmp/out", 0));
  ASSERT_EQ(stub.AddExternalModule(robot.Get()), 0);
  EXPECT_EQ(stub.LastStatus(), 0);
  ASSERT_EQ(stub.AddExternalModule(robot.Get()), 0);
  EXPECT_EQ(stub.LastStatus(), 1);
  // 0 means the name is present, stored in lower case.
  EXPECT_EQ(table().NameExists("robot"), 0);

  GenericDatabaseItemArray list;
  ASSERT_EQ(stub.ListExternalModules(list), 0);
  ASSERT_EQ(list.Count(), 1u);
  auto* listed = static_cast<ExtModuleBaseItem*>(list.At(0));
  EXPECT_STREQ(listed->USER, "robot");
  EXPECT_STREQ(listed->MODULEPATH, "/usr/bin/tee");
  EXPECT_STREQ(listed->CMDLINE, "/tmp/out");

  // The listed item owns its strings, so the old one is freed before it is replaced.
  free(listed->CMDLINE);
  listed->CMDLINE = strdup("-a /tmp/other");
  listed->FLAG = 3;
  ASSERT_EQ(stub.UpdateExternalModule(listed), 0);
  EXPECT_EQ(stub.LastStatus(), 0);
  // ReadItem looks up the item by USER and fills in the other fields.
  SmartRef<ExtModuleBaseItem> stored(NewModule("robot", nullptr, nullptr, 0));
  ASSERT_EQ(table().ReadItem(stored.Get()), 0);
  EXPECT_STREQ(stored->CMDLINE, "-a /tmp/other");
  EXPECT_EQ(stored->FLAG, 3);

  ASSERT_EQ(stub.DeleteExternalModule("Robot"), 0);
  EXPECT_EQ(stub.LastStatus(), 0);
  ASSERT_EQ(stub.ListExternalModules(list), 0);
  EXPECT_EQ(list.Count(), 0u);
  stub.EndSession();
}

// Plays the server's side of a login under the given key.
void ServeLogin(RawConnection& peer) {
  // Plays the greeting as three 32-bit numbers, the third standing where the engine puts its
  // challenge. It then reads the 32-byte login answer without checking it and accepts it with
  // status 0, so any password logs in.
  peer.SendU32(0x300);
  peer.SendU32(0x8000);
  peer.SendU32(0xA1B2C3D4);
  peer.Read(32);
  peer.SendU16(0);
}

TEST(ModuleCommandsClient, ClientSendsAndReadsEachCodeByteForByte) {
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<Bytes> received;
  // The script runs on the server's side, and its reads must come in the same order as the
  // client's calls below. Each read takes exactly the length the request is expected to have.
  ScriptedServer server([&](RawConnection& peer) {
    ServeLogin(peer);
    const Bytes add = Cat({Code(101), Record("robot", "/bin/cat", "-u", 2)});
    received.push_back(peer.Read(add.size()));
    peer.SendU16(0);
    const Bytes update = Cat({Code(103), Record("robot", "/bin/tee", "", 0)});
    received.push_back(peer.Read(update.size()));
    peer.SendU16(1);
    const Bytes del = Cat({Code(102), Text("robot")});
    received.push_back(peer.Read(del.size()));
    peer.SendU16(0);
    // The list request is the 2-byte code alone; the answer is a count followed by that many
    // records.
    received.push_back(peer.Read(2));
    peer.Send(Cat({Num(2), Record("a", "/bin/a", "x y", 1), Record("b", "/bin/b", "", 0)}));
  });
  ServerStub stub(key);
  ASSERT_EQ(stub.Connect(server.address().c_str(), "pw"), 0);
  SmartRef<ExtModuleBaseItem> add(NewModule("robot", "/bin/cat", "-u", 2));
  EXPECT_EQ(stub.AddExternalModule(add.Get()), 0);
  EXPECT_EQ(stub.LastStatus(), 0);
  SmartRef<ExtModuleBaseItem> update(NewModule("robot", "/bin/tee", nullptr, 0));
  EXPECT_EQ(stub.UpdateExternalModule(update.Get()), 0);
  EXPECT_EQ(stub.LastStatus(), 1);
  EXPECT_EQ(stub.DeleteExternalModule("robot"), 0);
  EXPECT_EQ(stub.LastStatus(), 0);
  GenericDatabaseItemArray list;
  ASSERT_EQ(stub.ListExternalModules(list), 0);
  // Join waits for the script to finish, so received is complete before it is read.
  server.Join();

  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[0], Cat({Code(101), Record("robot", "/bin/cat", "-u", 2)}));
  // A null CMDLINE goes out as an empty text.
  EXPECT_EQ(received[1], Cat({Code(103), Record("robot", "/bin/tee", "", 0)}));
  EXPECT_EQ(received[2], Cat({Code(102), Text("robot")}));
  EXPECT_EQ(received[3], Code(100));
  ASSERT_EQ(list.Count(), 2u);
  auto* a = static_cast<ExtModuleBaseItem*>(list.At(0));
  auto* b = static_cast<ExtModuleBaseItem*>(list.At(1));
  EXPECT_STREQ(a->USER, "a");
  EXPECT_STREQ(a->CMDLINE, "x y");
  EXPECT_EQ(a->FLAG, 1);
  EXPECT_STREQ(b->MODULEPATH, "/bin/b");
  // An empty text arrives as a null string.
  EXPECT_EQ(b->CMDLINE, nullptr);
}

}  // namespace
