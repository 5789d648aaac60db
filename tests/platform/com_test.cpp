// Tests of the local object RPC: frames, registration, the switches, the module's shutdown monitor
// and, against the comtestserver program, activation, calls, lifetime and a hostile peer.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <cstring>
#include <sys/un.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "ChildProcessRedirection.h"
#include "platform/com/ComClient.h"
#include "platform/com/ComRegistration.h"
#include "platform/com/ComServer.h"
#include "platform/com/ComWire.h"
#include "platform/com/EngineComIdentity.h"
#include "platform/registry/Registry.h"
#include "support/TempRoot.h"

namespace {

// The test server program is built beside the tests. kTestIid and kTestClsid name the interface
// and class it serves.
const std::string kTestServer = std::string(QV_BINARY_DIR) + "/comtestserver";
constexpr const char* kTestIid = "{0B3E9D27-81C4-4F6A-B5E2-7A9D1C3F6E84}";
constexpr const char* kTestClsid = "{6C1F0E52-3B7A-4E0D-9A41-5D2C8B7E4F10}";

// ---------------------------------------------------------------------------------------------
// Frames

std::vector<uint8_t> Encode(const ComFrame& f) {
  // A frame the encoder refuses fails the test through EXPECT_TRUE; the returned bytes are then
  // whatever the encoder left.
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(EncodeComFrame(f, bytes));
  return bytes;
}

// One frame of each of the four kinds is encoded into a single stream. The stream is then fed to a
// fresh assembler in pieces of 1, 2, 5, 10, 100 and 100000 bytes. The last piece is larger than
// the stream, so everything arrives in one Append.
TEST(ComWire, FramesRoundTripUnderAnySegmentation) {
  ComFrame call;
  call.kind = kComCall;
  call.callId = 0x01020304;
  call.handle = 7;
  call.iid = kTestIid;
  call.dispId = -5;
  // The arguments cover a negative Int, the largest UInt, multi-byte UTF-8 text, an empty ComValue
  // and a 300-byte text.
  call.args = {ComValue::Int(-2), ComValue::UInt(0xFFFFFFFF), ComValue::Str("Gr\xC3\xBC\xC3\x9F" "e"),
               ComValue{}, ComValue::Str(std::string(300, 'x'))};
  call.outCount = 3;
  ComFrame reply;
  reply.kind = kComReply;
  reply.callId = 9;
  reply.result = E_POINTER;
  // The first out slot is unwritten and must come back unwritten.
  reply.outs = {std::nullopt, ComValue::Str("out"), ComValue::Int(1)};
  ComFrame create;
  create.kind = kComCreate;
  create.clsid = kTestClsid;
  create.iid = kTestIid;
  ComFrame release;
  release.kind = kComRelease;
  release.handle = 3;

  std::vector<uint8_t> stream;
  for (const ComFrame* f : {&call, &reply, &create, &release}) {
    std::vector<uint8_t> b = Encode(*f);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  for (size_t piece : {1u, 2u, 5u, 10u, 100u, 100000u}) {
    ComFrameAssembler assembler;
    std::vector<ComFrame> got;
    for (size_t at = 0; at < stream.size(); at += piece) {
      assembler.Append(stream.data() + at, std::min(piece, stream.size() - at));
      ComFrame f;
      int r;
      while ((r = assembler.Next(f)) == 1) got.push_back(f);
      // Next returns 1 for each complete frame, 0 when it needs more bytes and -1 on a malformed
      // stream. Draining after each piece must end in 0, never -1.
      ASSERT_EQ(r, 0);
    }
    ASSERT_EQ(got.size(), 4u) << piece;
    EXPECT_EQ(got[0].callId, call.callId);
    EXPECT_EQ(got[0].handle, 7u);
    EXPECT_EQ(got[0].dispId, -5);
    EXPECT_TRUE(SameGuid(got[0].iid, kTestIid));
    EXPECT_EQ(got[0].args, call.args);
    EXPECT_EQ(got[0].outCount, 3u);
    EXPECT_EQ(got[1].result, E_POINTER);
    EXPECT_EQ(got[1].outs, reply.outs);
    EXPECT_EQ(got[2].clsid, kTestClsid);
    EXPECT_EQ(got[3].kind, kComRelease);
    EXPECT_EQ(got[3].handle, 3u);
    // Empty confirms that no partial frame is left once the whole stream is used up.
    EXPECT_TRUE(assembler.Empty());
  }
}

TEST(ComWire, ValuesUseTheLinkEncoding) {
  ComFrame reply;
  reply.kind = kComReply;
  reply.callId = 1;
  reply.result = S_OK;
  reply.outs = {ComValue::Int(0x3002), ComValue::Str("ab")};
  // The body length leaves out its own four bytes: 9 header bytes, 1 slot count byte, and 6 and 5
  // bytes for the two written slots make 21.
  const std::vector<uint8_t> expected = {0, 0, 0, 21,                     // body length
                                         0x80, 0, 0, 0, 1, 0, 0, 0, 0,  // kind, call id, S_OK
                                         2,                             // slots
                                         1, 3, 0, 0, 0x30, 0x02,        // written Int32
                                         1, 8, 2, 'a', 'b'};            // written Text
  EXPECT_EQ(Encode(reply), expected);
}

// kComMaxText and kComMaxArgs are inclusive limits. One byte or one argument more is refused,
// while a text of exactly kComMaxText bytes encodes.
TEST(ComWire, RefusesWhatCannotTravel) {
  ComFrame f;
  f.kind = kComCall;
  f.args = {ComValue::Str(std::string(kComMaxText + 1, 'a'))};
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(EncodeComFrame(f, bytes));
  f.args.assign(kComMaxArgs + 1, ComValue::Int(1));
  EXPECT_FALSE(EncodeComFrame(f, bytes));
  f.args = {ComValue::Str(std::string(kComMaxText, 'a'))};
  EXPECT_TRUE(EncodeComFrame(f, bytes));
}

TEST(ComWire, MalformedStreamsAreRefused) {
  std::vector<uint8_t> good = [] {
    ComFrame f;
    f.kind = kComRelease;
    f.handle = 1;
    return Encode(f);
  }();
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Raising the stated length by one and appending a zero byte keeps the frame complete, but it
  // leaves a byte that a release body does not use.
  std::vector<uint8_t> extra = good;
  extra[3] += 1;
  extra.push_back(0);
  // The first case is refused from its four length bytes alone, without waiting for a body.
  const Case cases[] = {
      {"length above the cap", {0x7F, 0xFF, 0xFF, 0xFF}},
      {"unknown kind", {0, 0, 0, 5, 9, 0, 0, 0, 1}},
      {"short body", {0, 0, 0, 3, kComRelease, 0, 0}},
      {"bytes left over", extra},
      {"argument count above the cap",
       {0, 0, 0, 17, kComCall, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0x81, 200, 0}},
      {"unknown value type",
       {0, 0, 0, 18, kComCall, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 77, 0, 0}},
      {"out count above the cap",
       {0, 0, 0, 15, kComCall, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 65}},
      {"written flag not 0 or 1", {0, 0, 0, 11, kComReply, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2}},
  };
  // Each case is fed whole to its own assembler, so -1 comes from those bytes alone.
  for (const Case& c : cases) {
    ComFrameAssembler assembler;
    assembler.Append(c.bytes.data(), c.bytes.size());
    ComFrame f;
    EXPECT_EQ(assembler.Next(f), -1) << c.what;
  }
  // The unchanged release frame decodes, so each refusal above is caused by its change.
  ComFrameAssembler assembler;
  assembler.Append(good.data(), good.size());
  ComFrame f;
  EXPECT_EQ(assembler.Next(f), 1);
}

// ---------------------------------------------------------------------------------------------
// Switches

TEST(ComSwitches, ScanTakesTheFirstKnownSwitch) {
  const struct {
    const char* line;
    ComServerSwitch expected;
  } cases[] = {
      {"-RegServer", ComServerSwitch::Register},
      {"/regserver", ComServerSwitch::Register},
      {"-Service", ComServerSwitch::Register},
      {"/unregserver", ComServerSwitch::Unregister},
      {"-REMOVE", ComServerSwitch::Unregister},
      {"-Embedding", ComServerSwitch::None},
      {"-foo -UnregServer", ComServerSwitch::Unregister},
      {"-RegServer extra", ComServerSwitch::None},
      {"-RegServer -UnregServer", ComServerSwitch::Unregister},
      {"RegServer", ComServerSwitch::None},
      {"", ComServerSwitch::None},
  };
  // As the cases show, a switch needs a leading - or / and case does not matter. "-Service" counts
  // as register and "-REMOVE" as unregister, while "-Embedding" is no switch. A switch followed by
  // more text counts for nothing, so in "-RegServer -UnregServer" only the last token decides.
  for (const auto& c : cases) EXPECT_EQ(ScanServerCommandLine(c.line), c.expected) << c.line;
}

// ScanSwitchTokens matches whole tokens separated by spaces or tabs and skips unknown ones such as
// "-install" and "--foreground". The first known switch decides, whatever follows: "-Service
// -remove" registers while "-remove -Service" unregisters. A token must equal a switch exactly, so
// "-Servicex", "--Service", "x-remove" and "- remove" match nothing.
TEST(ComSwitches, TheLoaderReadsWholeTokensAndTheFirstSwitchDecides) {
  const struct {
    const char* line;
    ComServerSwitch expected;
  } cases[] = {
      {"-Service", ComServerSwitch::Register},
      {"/regserver", ComServerSwitch::Register},
      {"-Service -x", ComServerSwitch::Register},
      {"-remove extra", ComServerSwitch::Unregister},
      {"/UNREGSERVER", ComServerSwitch::Unregister},
      {"-install -remove", ComServerSwitch::Unregister},
      {"-remove -install", ComServerSwitch::Unregister},
      {"-remove -Service", ComServerSwitch::Unregister},
      {"-Service -remove", ComServerSwitch::Register},
      {"--foreground -remove", ComServerSwitch::Unregister},
      {"\t-Service\t", ComServerSwitch::Register},
      {"-Servicex", ComServerSwitch::None},
      {"--Service", ComServerSwitch::None},
      {"x-remove", ComServerSwitch::None},
      {"remove", ComServerSwitch::None},
      {"- remove", ComServerSwitch::None},
      {"--foreground", ComServerSwitch::None},
      {"", ComServerSwitch::None},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanSwitchTokens(c.line), c.expected) << c.line;
}

// ---------------------------------------------------------------------------------------------
// Registration

// Every key below HKEY_CLASSES_ROOT as "path" and every value as "path|name=text".
void Walk(HKEY key, const std::string& path, std::set<std::string>& out) {
  std::vector<std::string> values, keys;
  RegListValues(key, values);
  for (const std::string& name : values) {
    std::vector<uint8_t> data;
    uint32_t type = 0;
    RegQueryValue(key, name.c_str(), &type, data);
    std::string text(data.begin(), data.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // Trailing zero bytes are stripped so a stored string compares as plain text. A default value
    // has an empty name and shows as "path|=text".
    out.insert(path + "|" + name + "=" + text);
  }
  RegListKeys(key, keys);
  for (const std::string& name : keys) {
    RegKeyHolder sub;
    // ASSERT_EQ inside this void helper returns only from the current call. The test fails, and
    // the enclosing walk goes on with its next key.
    ASSERT_EQ(RegOpenKey(key, name.c_str(), sub.out()), REG_OK);
    // A first-level key gets no leading backslash, so it appears as its bare name.
    std::string subPath = path.empty() ? name : path + "\\" + name;
    out.insert(subPath);
    Walk(sub.get(), subPath, out);
  }
}

// Snapshots every key and value under HKEY_CLASSES_ROOT so that registrations can be compared as
// whole sets.
std::set<std::string> ClassesRoot() {
  std::set<std::string> all;
  Walk(HKEY_CLASSES_ROOT, "", all);
  return all;
}

// The expected set holds the fixed AppID and TypeLib entries plus each class's Interface, ProgID
// and CLSID keys. The two loops report both missing and extra entries, so registration must write
// exactly these.
TEST(ComRegistration, EngineEntriesExactly) {
  TempRoot root;
  ASSERT_EQ(ComRegisterServer(OstrelComServerInfo(), "/opt/quorvex/bin/ostrel"), 0);
  std::set<std::string> expected = {
      "AppID", "AppID\\{15426275-48AE-4051-AC61-8EE5170C4AFE}",
      "AppID\\{15426275-48AE-4051-AC61-8EE5170C4AFE}|=Quorvex", "AppID\\Ostrel.EXE",
      "AppID\\Ostrel.EXE|AppID={15426275-48AE-4051-AC61-8EE5170C4AFE}", "TypeLib",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0|=Quorvex Server 3.0 Type Library",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0\\0",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0\\0\\linux",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0\\0\\linux|=/opt/quorvex/bin/ostrel",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0\\FLAGS",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0\\FLAGS|=0",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0\\HELPDIR",
      "TypeLib\\{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}\\1.0\\HELPDIR|=/opt/quorvex/bin",
      "Interface", "CLSID"};
  const char* lib = "{513D735E-7AAC-4A54-A2E1-4026B24ADA2C}";
  for (const ComClassInfo& c : OstrelComServerInfo().classes) {
    const std::string iface = "Interface\\" + c.iid;
    for (const std::string& s :
         {iface, iface + "|=" + c.interfaceName, iface + "\\TypeLib",
          iface + "\\TypeLib|=" + lib, iface + "\\TypeLib|Version=1.0"})
      expected.insert(s);
    for (const std::string& prog : {c.progId, c.versionedProgId}) {
      expected.insert(prog);
      expected.insert(prog + "|=" + c.helpString);
      expected.insert(prog + "\\CLSID");
      expected.insert(prog + "\\CLSID|=" + c.clsid);
    }
    // Only the version-independent ProgID gets a CurVer key, and it names the versioned ProgID.
    expected.insert(c.progId + "\\CurVer");
    expected.insert(c.progId + "\\CurVer|=" + c.versionedProgId);
    const std::string k = "CLSID\\" + c.clsid;
    for (const std::string& s :
         {k, k + "|=" + c.helpString, k + "|AppID={15426275-48AE-4051-AC61-8EE5170C4AFE}",
          k + "\\ProgID", k + "\\ProgID|=" + c.versionedProgId, k + "\\VersionIndependentProgID",
          k + "\\VersionIndependentProgID|=" + c.progId, k + "\\Programmable",
          k + "\\LocalServer32", k + "\\LocalServer32|=/opt/quorvex/bin/ostrel", k + "\\TypeLib",
          k + "\\TypeLib|=" + lib})
      expected.insert(s);
  }
  std::set<std::string> got = ClassesRoot();
  for (const std::string& s : expected) EXPECT_TRUE(got.count(s)) << "missing " << s;
  for (const std::string& s : got) EXPECT_TRUE(expected.count(s)) << "extra " << s;

  std::string clsid, path;
  // A ProgID resolves to its class and server path. An unknown ProgID and a key path that is no
  // ProgID both fail.
  ASSERT_EQ(ComLookupProgId("quorvex.serversite", &clsid, &path), 0);
  EXPECT_EQ(clsid, OstrelCom::CLSID_ServerSite);
  EXPECT_EQ(path, "/opt/quorvex/bin/ostrel");
  EXPECT_NE(ComLookupProgId("Quorvex.Nothing", &clsid, &path), 0);
  EXPECT_NE(ComLookupProgId("CLSID\\x", &clsid, &path), 0);

  // The class key is replaced whole; registering again gives the same entries.
  {
    // The stray InprocServer32 key under a class key must be gone after registering again, since
    // the result is compared with the first snapshot.
    RegKeyHolder stray;
    ASSERT_EQ(RegCreateKey(HKEY_CLASSES_ROOT,
                           (std::string("CLSID\\") + OstrelCom::CLSID_SendMail + "\\InprocServer32").c_str(),
                           stray.out()),
              REG_OK);
  }
  ASSERT_EQ(ComRegisterServer(OstrelComServerInfo(), "/opt/quorvex/bin/ostrel"), 0);
  EXPECT_EQ(ClassesRoot(), got);

  // Unregistering leaves only the four top-level keys. A second unregister, with nothing to
  // remove, still returns 0.
  ASSERT_EQ(ComUnregisterServer(OstrelComServerInfo()), 0);
  EXPECT_EQ(ClassesRoot(), (std::set<std::string>{"AppID", "CLSID", "Interface", "TypeLib"}));
  EXPECT_EQ(ComUnregisterServer(OstrelComServerInfo()), 0);  // nothing left to remove
}

TEST(ComRegistration, WriteFailureIsReported) {
  TempRoot root;
  // A store that cannot be written: its folder is a plain file.
  FILE* f = std::fopen((root / "registry").c_str(), "w");
  // The store lives in the registry folder under the temp root. A plain file of that name keeps
  // the folder from being made, so registration must return non-zero.
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_NE(ComRegisterServer(OstrelComServerInfo(), "/x"), 0);
}

// ---------------------------------------------------------------------------------------------
// Shutdown monitor

// Waits without limit for real; timed waits end at once unless the event is already set.
bool InstantWait(AutoEvent& e, uint32_t ms) {
  // Timed idle waits therefore end at once, and the idle period passes without real delay.
  return e.Wait(ms == QV_INFINITE ? QV_INFINITE : 0) == QV_WAIT_OBJECT_0;
}

TEST(ComModule, QuitsOnceIdleAfterTheLastUnlock) {
  // 5000 is the idle time in milliseconds; the next test checks that timed waits use it.
  ComModule module(5000);
  std::promise<void> quit;
  std::atomic<int> quits{0};
  module.StartMonitor([&] {
    // quits counts every call, but the promise is set only on the first because a second set_value
    // would throw. The final check then requires exactly one call.
    if (quits++ == 0) quit.set_value();
  }, InstantWait);
  module.Lock();
  module.Lock();
  // Two locks need two unlocks. The count is 1 after the first, and only the last unlock starts
  // the idle period.
  module.Unlock();
  EXPECT_EQ(module.LockCount(), 1);
  module.Unlock();
  EXPECT_EQ(quit.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  module.StopMonitor();
  EXPECT_EQ(quits.load(), 1);
}

TEST(ComModule, ActivityDuringTheIdleTimeKeepsTheServer) {
  ComModule module(5000);
  std::atomic<int> timedWaits{0};
  std::atomic<bool> quitCalled{false};
  std::promise<void> secondIdle;
  std::thread unlocker;
  // The first idle wait sees a new client lock; the server must not quit then. After the client
  // lets go again, the next idle period ends it.
  module.StartMonitor([&] { quitCalled = true; secondIdle.set_value(); },
                      [&](AutoEvent& e, uint32_t ms) {
                        // Waits without limit stay real, so the monitor can sleep until the event
                        // is set.
                        if (ms == QV_INFINITE) return e.Wait(QV_INFINITE) == QV_WAIT_OBJECT_0;
                        // Every timed wait must use the module's 5000 ms idle time.
                        EXPECT_EQ(ms, 5000u);
                        // On the first idle wait a client lock arrives before quit could run, and
                        // it is let go from another thread. The event is then polled, so the
                        // monitor sees that activity instead of quitting.
                        if (timedWaits++ == 0) {
                          module.Lock();
                          EXPECT_FALSE(quitCalled.load());
                          unlocker = std::thread([&module] { module.Unlock(); });
                        }
                        return e.Wait(0) == QV_WAIT_OBJECT_0;
                      });
  module.Lock();
  module.Unlock();
  EXPECT_EQ(secondIdle.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  module.StopMonitor();
  unlocker.join();
  // At least two timed waits show that the first idle period ended without quitting.
  EXPECT_GE(timedWaits.load(), 2);
}

TEST(ComModule, StopEndsAWaitingMonitorWithoutQuit) {
  // No lock is ever taken. StopMonitor must end the monitor's wait, and quit must not run.
  ComModule module;
  bool quit = false;
  module.StartMonitor([&] { quit = true; });
  module.StopMonitor();
  EXPECT_FALSE(quit);
}

// ---------------------------------------------------------------------------------------------
// Against the test server

class ComServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVEX_ROOT", root_.path().c_str(), 1);
    ::setenv("QV_COMTEST_IDLE_MS", "0", 1);
    std::string out;
    // Each test has its own root, and an idle time of 0 lets the test server end as soon as it is
    // idle. -RegServer registers the test class before each test and prints the expected line.
    ASSERT_EQ(RunTool("-RegServer", &out), 0);
    EXPECT_EQ(out, "install service\n");
  }
  void TearDown() override { ::unsetenv("QUORVEX_ROOT"); }

  // Runs the test server with an argument text; its exit code (-1 when it did not end normally).
  int RunTool(const char* args, std::string* out) {
    ChildProcessRedirection child;
    if (!child.Launch(kTestServer.c_str(), args)) return -1;
    // Input is closed and output read to its end before waiting, so the child cannot stall on a
    // full pipe while the test waits.
    child.CloseInput();
    std::string text;
    child.ReadOutput(text);
    int status = 0;
    // The wait is capped at 30 s. A child still running then counts as -1, and out is left
    // unchanged.
    if (child.Wait(&status, 30000) != 0) return -1;
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempRoot root_;
};

// Member 1 answers 0x3002, member 2 the server's process id, and member 3 echoes each argument
// into the out slot of the same position.
TEST_F(ComServerTest, CallsCarryEveryTypeBothWays) {
  ComProxy proxy;
  ASSERT_EQ(proxy.Create("Quorvex.TestSite", kTestIid), S_OK);
  ComOuts out(1);
  ASSERT_EQ(proxy.Invoke(1, {}, out), S_OK);
  ASSERT_TRUE(out.Written(0));
  EXPECT_EQ(out[0]->AsInt(), 0x3002);
  ASSERT_EQ(proxy.Invoke(2, {}, out), S_OK);
  EXPECT_EQ(out[0]->AsInt(), proxy.ServerProcessId());

  // The echoed values cover INT32_MIN and -1, the largest UInt and 0, empty, short and 4-byte
  // UTF-8 text, a text of exactly kComMaxText bytes and an empty value.
  const ComArgs values = {ComValue::Int(INT32_MIN), ComValue::Int(-1), ComValue::UInt(0xFFFFFFFF),
                          ComValue::UInt(0), ComValue::Str(""), ComValue::Str("vhDemo"),
                          ComValue::Str("\xE2\x82\xAC \xF0\x9F\x93\xA7"),
                          ComValue::Str(std::string(kComMaxText, 'z')), ComValue{}};
  ComOuts echo(values.size());
  ASSERT_EQ(proxy.Invoke(3, values, echo), S_OK);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(echo.Written(i)) << i;
    EXPECT_EQ(*echo[i], values[i]) << i;
  }
  // A text too long for the link is refused before it is sent; the link stays up.
  EXPECT_EQ(proxy.Invoke(3, {ComValue::Str(std::string(kComMaxText + 1, 'z'))}, echo), E_INVALIDARG);
  // The next call must still succeed on the same link.
  EXPECT_EQ(proxy.Invoke(1, {}, out), S_OK);
}

TEST_F(ComServerTest, AnswersForMissingOutsAndUnknownMembers) {
  ComProxy proxy;
  ASSERT_EQ(proxy.Create("Quorvex.TestSite", kTestIid), S_OK);
  ComOuts one(1), two(2);
  // Member 6 takes one text argument and needs two out slots. With one slot it returns E_POINTER
  // and writes nothing; a number argument gives DISP_E_TYPEMISMATCH and no argument gives
  // DISP_E_BADPARAMCOUNT.
  EXPECT_EQ(proxy.Invoke(6, {ComValue::Str("demo")}, one), E_POINTER);
  EXPECT_FALSE(one.Written(0));
  EXPECT_EQ(proxy.Invoke(6, {ComValue::Str("demo")}, two), S_OK);
  EXPECT_EQ(two[0]->number, 4u);
  EXPECT_EQ(proxy.Invoke(6, {ComValue::Int(1)}, two), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(proxy.Invoke(6, {}, two), DISP_E_BADPARAMCOUNT);
  // An unknown member number gives DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(proxy.Invoke(99, {}, one), DISP_E_MEMBERNOTFOUND);
  // Only written slots come back marked.
  EXPECT_EQ(proxy.Invoke(7, {}, two), S_OK);
  EXPECT_FALSE(two.Written(0));
  ASSERT_TRUE(two.Written(1));
  EXPECT_EQ(two[1]->AsInt(), 7);
}

TEST_F(ComServerTest, ActivationFailures) {
  ComProxy proxy;
  // Each failure has its own code. They cover an unknown ProgID, a known class asked for an
  // interface it lacks, the test server asked for a class it does not serve, a program that cannot
  // be started and a program that exits without answering.
  EXPECT_EQ(proxy.Create("Quorvex.Unknown", kTestIid), CO_E_CLASSSTRING);
  EXPECT_EQ(proxy.Create("Quorvex.TestSite", OstrelCom::IID_IServerSite), E_NOINTERFACE);
  EXPECT_EQ(proxy.CreateFromServer(kTestServer, OstrelCom::CLSID_ServerSite, kTestIid),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(proxy.CreateFromServer("/nonexistent/server", kTestClsid, kTestIid),
            CO_E_SERVER_EXEC_FAILURE);
  EXPECT_EQ(proxy.CreateFromServer("/bin/true", kTestClsid, kTestIid), CO_E_SERVER_EXEC_FAILURE);
  // A proxy that never connected refuses calls with CO_E_OBJNOTCONNECTED.
  EXPECT_EQ(proxy.Invoke(1), CO_E_OBJNOTCONNECTED);
  // The children started by the failed activations must be waited for within 30 s.
  EXPECT_TRUE(WaitForReleasedChildren(30000));
}

// A local socket that takes connections and never answers holds a call no longer than the proxy's
// call time-out; a socket that cannot be reached gives the system's reason.
TEST(ComClientLimits, SilentServerAndUnreachableSocket) {
  TempRoot root;
  const std::string silent = root.path() + "/silent.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, silent.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 4));  // the kernel completes connections; nobody ever answers
  {
    ComProxy proxy;
    proxy.SetCallTimeout(200);
    // The connection itself is completed through the listen queue, so only the 200 ms call
    // time-out can end the wait for an activation answer.
    EXPECT_EQ(RPC_E_TIMEOUT, proxy.Connect(silent, kTestClsid, kTestIid));
  }
  ::close(listener);

  const std::string plainFile = root.path() + "/plain";
  { std::ofstream(plainFile) << "x"; }
  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"no such socket", root.path() + "/missing.sock", ENOENT},
      {"a file that is no socket", plainFile, ECONNREFUSED},
  };
  // A missing path gives ENOENT, and a file that is no listening socket gives ECONNREFUSED. Both
  // surface as CO_E_SERVER_EXEC_FAILURE, with the errno kept in ConnectErrno.
  for (const Case& c : cases) {
    ComProxy proxy;
    EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, proxy.Connect(c.path, kTestClsid, kTestIid)) << c.name;
    EXPECT_EQ(c.error, proxy.ConnectErrno()) << c.name;
  }

  // A server that takes no connection while its queue is full: the connect ends by the call time-out.
  const int full = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(full, 0);
  ::unlink(silent.c_str());
  // Binding again needs the old socket file removed first, since bind refuses a path that exists.
  // address still names the same path.
  ASSERT_EQ(0, ::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(full, 0));
  const int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // A backlog of 0 plus this one pending non-blocking connection fill the queue, so the proxy's
  // connection cannot be queued.
  ASSERT_EQ(0, ::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address));
  {
    ComProxy proxy;
    proxy.SetCallTimeout(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CO_E_SERVER_EXEC_FAILURE, proxy.Connect(silent, kTestClsid, kTestIid));
    // The 1200 ms bound, six times the 200 ms time-out, checks that the connect gives up instead
    // of blocking. The reason it reports is EAGAIN.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
    EXPECT_EQ(EAGAIN, proxy.ConnectErrno());
  }
  ::close(queued);
  ::close(full);
}

// Member 4 blocks until member 5 is called and then answers 1. Twenty Version calls answered
// meanwhile on the same proxy show that the pending call holds up no other.
TEST_F(ComServerTest, ALongCallDoesNotHoldUpOthers) {
  ComProxy proxy;
  ASSERT_EQ(proxy.Create("Quorvex.TestSite", kTestIid), S_OK);
  auto blocked = std::async(std::launch::async, [&] {
    ComOuts out(1);
    HRESULT hr = proxy.Invoke(4, {}, out);
    return hr == S_OK && out.Written(0) ? out[0]->AsInt() : -1;
  });
  ComOuts out(1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(proxy.Invoke(1, {}, out), S_OK);
    EXPECT_EQ(out[0]->AsInt(), 0x3002);
  }
  // The blocked call must still be waiting after those calls, so it is member 5 that releases it.
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(proxy.Invoke(5), S_OK);
  EXPECT_EQ(blocked.get(), 1);
}

TEST_F(ComServerTest, ServerEndsAfterReleaseAndIsReaped) {
  pid_t pid;
  {
    ComProxy proxy;
    ASSERT_EQ(proxy.Create("Quorvex.TestSite", kTestIid), S_OK);
    pid = proxy.ServerProcessId();
    ASSERT_GT(pid, 0);
    proxy.Release();
    EXPECT_FALSE(proxy.IsCreated());
  }
  // With an idle time of 0, the server ends once its only object is released. Once
  // WaitForReleasedChildren succeeds, kill must give ESRCH; a dead but unreaped child would not,
  // so the server has both ended and been reaped.
  ASSERT_TRUE(WaitForReleasedChildren(30000));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A server started by hand, with the raw link.
class RawServer : public ChildProcessRedirection {
 public:
  // CreatePipes does nothing here, so the test talks to the server over the socket pair only.
  void CreatePipes() override {}
  bool Start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    link = pair[0];
    // F_DUPFD_CLOEXEC gives the child end the lowest free number of 10 or above. PassDescriptor is
    // asked to place it at kComLinkFd in the server.
    int child = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    PassDescriptor(child, kComLinkFd);
    bool ok = Launch(kTestServer.c_str(), "-Embedding") != 0;
    ::close(child);
    // The parent's copy of the child end is closed once the launch is done, so the test sees end
    // of file when the server closes its end.
    return ok;
  }
  ~RawServer() override {
    if (link >= 0) ::close(link);
  }
  void Send(const std::vector<uint8_t>& bytes) { ASSERT_EQ(ComWriteAll(link, bytes), 0); }
  // Reads until end of file; the frames that came.
  std::vector<ComFrame> ReadToEnd() {
    ComFrameAssembler assembler;
    std::vector<ComFrame> frames;
    uint8_t buffer[4096];
    ssize_t n;
    // Reading stops at end of file or on an error. Incomplete or malformed bytes left in the
    // assembler are ignored.
    while ((n = ::read(link, buffer, sizeof buffer)) > 0) {
      assembler.Append(buffer, size_t(n));
      ComFrame f;
      while (assembler.Next(f) == 1) frames.push_back(f);
    }
    return frames;
  }
  int ExitStatus() {
    int status = -1;
    // Gives -1 if the server has not ended within 30 s.
    return Wait(&status, 30000) == 0 ? status : -1;
  }
  int link = -1;
};

// An activation request for the test class under call id 1, sent as the first frame on each raw
// link.
std::vector<uint8_t> CreateFrame() {
  ComFrame f;
  f.kind = kComCreate;
  f.callId = 1;
  f.clsid = kTestClsid;
  f.iid = kTestIid;
  return Encode(f);
}

TEST_F(ComServerTest, MalformedFrameClosesTheLinkNotTheServer) {
  // Each attack follows a valid activation. The server must answer that activation with S_OK, then
  // close the link on the bad frame and still exit with code 0.
  const std::vector<std::vector<uint8_t>> attacks = {
      {0xFF, 0xFF, 0xFF, 0xFF},                         // a length far above the cap
      {0, 0, 0, 6, kComCall, 0, 0, 0, 2, 0},            // a body cut short
      {0, 0, 0, 5, kComReply, 0, 0, 0, 2},              // a frame of the wrong direction
  };
  for (const auto& attack : attacks) {
    RawServer server;
    ASSERT_TRUE(server.Start());
    server.Send(CreateFrame());
    server.Send(attack);
    std::vector<ComFrame> frames = server.ReadToEnd();  // the server closes the link
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].result, S_OK);
    int status = server.ExitStatus();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST_F(ComServerTest, SingleUseClassServesOneObject) {
  RawServer server;
  ASSERT_TRUE(server.Start());
  server.Send(CreateFrame());
  server.Send(CreateFrame());
  ::shutdown(server.link, SHUT_WR);
  // Writing is shut down after the two activations, so the server reads end of file, ends and lets
  // ReadToEnd return.
  std::vector<ComFrame> frames = server.ReadToEnd();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].result, S_OK);
  // The class serves one object per server, so the second activation on the same link is refused
  // with CLASS_E_CLASSNOTAVAILABLE.
  EXPECT_EQ(frames[1].result, CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_TRUE(WIFEXITED(server.ExitStatus()));
}

TEST_F(ComServerTest, TerminateSignalEndsTheServerCleanly) {
  ::setenv("QV_COMTEST_IDLE_MS", "3600000", 1);  // only the signal can end it
  RawServer server;
  ASSERT_TRUE(server.Start());
  // The activation is answered first. The call to member 4 on handle 1 then blocks in the server.
  server.Send(CreateFrame());
  ComFrame wait;
  wait.kind = kComCall;
  wait.callId = 2;
  wait.handle = 1;
  wait.iid = kTestIid;
  wait.dispId = 4;
  wait.outCount = 1;
  server.Send(Encode(wait));
  // The Version call's answer shows that the blocking call is under way.
  ComFrame version = wait;
  version.callId = 3;
  version.dispId = 1;
  server.Send(Encode(version));
  ComFrameAssembler assembler;
  uint8_t buffer[512];
  int answered = 0;
  // Two answers are awaited, one for the activation and one for Version. Call id 2 must not be
  // among them, which shows the blocking call is still pending when the signal is sent.
  while (answered < 2) {
    ssize_t n = ::read(server.link, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    assembler.Append(buffer, size_t(n));
    ComFrame f;
    while (assembler.Next(f) == 1) {
      EXPECT_NE(f.callId, 2u);
      ++answered;
    }
  }
  // SIGTERM during a blocked call must still end the server with exit code 0.
  ASSERT_EQ(::kill(server.ProcessId(), SIGTERM), 0);
  int status = server.ExitStatus();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ComServerTest, RegistrationSwitches) {
  std::string clsid, path;
  // SetUp registered the test class, so its ProgID resolves to the test server's path.
  ASSERT_EQ(ComLookupProgId("Quorvex.TestSite", &clsid, &path), 0);
  EXPECT_EQ(path, kTestServer);
  std::string out;
  ASSERT_EQ(RunTool("/unregserver", &out), 0);
  EXPECT_EQ(out, "remove service\n");
  EXPECT_NE(ComLookupProgId("Quorvex.TestSite", &clsid, &path), 0);
  // A known switch as the last token counts, so "-foo -Service" registers again.
  ASSERT_EQ(RunTool("-foo -Service", &out), 0);
  EXPECT_EQ(out, "install service\n");
  EXPECT_EQ(ComLookupProgId("Quorvex.TestSite", &clsid, &path), 0);
  // The class is unregistered again so the final lookup can show that "-RegServer now" does not
  // register it.
  ASSERT_EQ(RunTool("-Remove", &out), 0);
  // A switch followed by more text is no switch: the program runs as a server (here without a
  // link, so it ends after its idle time).
  ASSERT_EQ(RunTool("-RegServer now", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_NE(ComLookupProgId("Quorvex.TestSite", &clsid, &path), 0);
}

}  // namespace
