// The remote-access stand-in over the site's phone book: no "Phonebook" key means no remote access,
// entries are listed, dialing runs Up with the credentials only in its environment, Check tells the
// state, Down hangs up, a failing or hanging program gives its error text, and a program's output is
// read while it runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ras/RasApi.h"
#include "platform/registry/Registry.h"
#include "support/TempRoot.h"

namespace {

const char* kSite = "SOFTWARE\\Quorvex3\\vhRas";

class RasApiTest : public ::testing::Test {
 protected:
  void AddEntry(const std::string& name, const std::string& up, const std::string& down, const std::string& check,
                uint32_t timeout = 0) {
    RegKeyHolder key;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, (std::string(kSite) + "\\Phonebook\\" + name).c_str(), key.out()), REG_OK);
    for (auto [value, text] : {std::pair{"Up", up}, {"Down", down}, {"Check", check}})
      if (!text.empty()) RegSetValue(key.get(), value, REG_SZ, text.c_str(), uint32_t(text.size() + 1));
    if (timeout) RegSetValue(key.get(), "Timeout", REG_DWORD, &timeout, sizeof timeout);
  }
  std::string File(const std::string& name) {
    std::ifstream in(m_root / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A shell line as one argument of /bin/sh -c.
  static std::string Sh(const std::string& line) { return "/bin/sh -c \"" + line + "\""; }

  TempRoot m_root;
  ProgramRasApi m_ras{kSite};
};

TEST_F(RasApiTest, WithoutAPhoneBookNothingCanBeDialled) {
  EXPECT_FALSE(m_ras.IsLoaded());
  std::vector<std::string> names{"x"};
  EXPECT_EQ(m_ras.EnumEntries(names), RasApi::kNoPhonebook);
  EXPECT_TRUE(names.empty());
  RasHandle handle = 7;
  EXPECT_EQ(m_ras.Dial("provider", {}, &handle), RasApi::kNoPhonebook);
  EXPECT_EQ(handle, 0u);
}

TEST_F(RasApiTest, DialCheckAndHangUpRunTheEntrysProgramsWithTheSecretsInTheEnvironmentOnly) {
  const std::string flag = m_root / "link";
  AddEntry("provider",
           Sh("echo $QUORVEX_DIALUP_ENTRY $QUORVEX_DIALUP_USER $QUORVEX_DIALUP_DOMAIN $QUORVEX_DIALUP_PASSWORD $# > " +
              flag),
           "/bin/rm -f " + flag, "/bin/test -e " + flag);
  AddEntry("other", "/bin/false", "", "");
  ASSERT_TRUE(m_ras.IsLoaded());
  std::vector<std::string> names;
  ASSERT_EQ(m_ras.EnumEntries(names), 0);
  EXPECT_EQ(names.size(), 2u);
  std::vector<RasConnection> connections;
  ASSERT_EQ(m_ras.EnumConnections(connections), 0);
  EXPECT_TRUE(connections.empty());

  RasHandle handle = 0;
  ASSERT_EQ(m_ras.Dial("Provider", {"dialer", "pa ss", "corp"}, &handle), 0) << m_ras.ErrorText(RasApi::kProgramFailed);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(File("link"), "provider dialer corp pa ss 0\n");
  uint32_t state = 0;
  ASSERT_EQ(m_ras.GetConnectStatus(handle, &state), 0);
  EXPECT_EQ(state, RasApi::kConnected);
  ASSERT_EQ(m_ras.EnumConnections(connections), 0);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].handle, handle);
  EXPECT_EQ(connections[0].entry, "provider");
  ASSERT_EQ(m_ras.HangUp(handle), 0);
  ASSERT_EQ(m_ras.GetConnectStatus(handle, &state), 0);
  EXPECT_EQ(state, RasApi::kDisconnected);
  EXPECT_EQ(m_ras.HangUp(99), RasApi::kInvalidHandle);
}

TEST_F(RasApiTest, FailuresGiveTheProgramsStatusAsTheErrorText) {
  AddEntry("fails", Sh("exit 3"), "", "");
  AddEntry("hangs", "/bin/sleep 30", "", "", 1);
  AddEntry("missing", "/nonexistent/dialer", "", "");
  struct Case {
    const char* entry;
    int code;
    const char* text;
  } cases[] = {
      {"fails", RasApi::kProgramFailed, "Up program of entry fails exited with status 3"},
      {"hangs", RasApi::kProgramTimedOut, "Up program of entry hangs did not end within 1 s"},
      {"missing", RasApi::kProgramNotStarted, "Up program of entry missing could not be started"},
      {"unknown", RasApi::kEntryNotFound, "no phone-book entry unknown"},
  };
  for (const Case& c : cases) {
    RasHandle handle = 5;
    EXPECT_EQ(m_ras.Dial(c.entry, {"u", "p", "d"}, &handle), c.code) << c.entry;
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(m_ras.ErrorText(c.code), c.text);
  }
}

TEST_F(RasApiTest, AProgramThatPrintsMuchIsReadWhileItRunsAndEndsInTime) {
  // 100 KiB of output fills the pipe many times over: read while the program runs, it ends at once.
  AddEntry("talkative", Sh("head -c 102400 /dev/zero; exit 0"), Sh("head -c 102400 /dev/zero; exit 4"), "", 5);
  RasHandle handle = 0;
  ASSERT_EQ(m_ras.Dial("talkative", {"u", "p", "d"}, &handle), 0) << m_ras.ErrorText(RasApi::kProgramTimedOut);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(m_ras.HangUp(handle), RasApi::kProgramFailed);
  EXPECT_EQ(m_ras.ErrorText(RasApi::kProgramFailed), "Down program of entry talkative exited with status 4");
}

// A value of an entry stored with another type is not taken for none: no Check would count the link
// as up, no Down would hang up without running anything, no Up would be "not set", no Timeout would
// be 60 s. The entry runs none of its programs, and the error text says which value and why.
TEST_F(RasApiTest, AnEntryValueOfAnotherTypeRunsNoProgramAndIsNamed) {
  const std::string flag = m_root / "link";
  const struct {
    const char* value;
    uint32_t type;
    std::vector<uint8_t> bytes;
    const char* why;
  } cases[] = {
      {"Up", REG_BINARY, {'/', 'x', 0}, "its value Up is stored as REG_BINARY, not as REG_SZ"},
      {"Down", REG_DWORD, {1, 0, 0, 0}, "its value Down is stored as REG_DWORD, not as REG_SZ"},
      {"Check", REG_BINARY, {'/', 'x', 0}, "its value Check is stored as REG_BINARY, not as REG_SZ"},
      {"Timeout", REG_SZ, {'5', 0}, "its value Timeout is stored as REG_SZ, not as REG_DWORD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    AddEntry("provider", Sh("echo up > " + flag), "/bin/rm -f " + flag, "/bin/test -e " + flag, 5);
    RasHandle handle = 0;
    ASSERT_EQ(m_ras.Dial("provider", {}, &handle), 0);
    {
      RegKeyHolder key;
      ASSERT_EQ(RegOpenKey(HKEY_LOCAL_MACHINE, (std::string(kSite) + "\\Phonebook\\provider").c_str(), key.out()),
                REG_OK);
      ASSERT_EQ(RegSetValue(key.get(), c.value, c.type, c.bytes.data(), uint32_t(c.bytes.size())), REG_OK);
    }
    // Dialled before the value changed: not taken for up, and not hung up without a word.
    uint32_t state = RasApi::kConnected;
    EXPECT_EQ(m_ras.GetConnectStatus(handle, &state), 0);
    EXPECT_EQ(state, RasApi::kDisconnected);
    std::vector<RasConnection> connections;
    EXPECT_EQ(m_ras.EnumConnections(connections), 0);
    EXPECT_TRUE(connections.empty());
    EXPECT_EQ(m_ras.HangUp(handle), RasApi::kProgramNotStarted);
    EXPECT_EQ(m_ras.ErrorText(RasApi::kProgramNotStarted), std::string("Down program of entry provider is not run: ") + c.why);
    EXPECT_EQ(File("link"), "up\n") << "the Down program did not run";
    ASSERT_EQ(std::remove(flag.c_str()), 0);
    handle = 5;
    EXPECT_EQ(m_ras.Dial("provider", {}, &handle), RasApi::kProgramNotStarted);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(m_ras.ErrorText(RasApi::kProgramNotStarted), std::string("Up program of entry provider is not run: ") + c.why);
    EXPECT_EQ(File("link"), "") << "the Up program did not run";
    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, (std::string(kSite) + "\\Phonebook\\provider").c_str()), REG_OK);
  }
}

// A phone book, or an entry of it, whose key cannot be read is not taken for none: the site would
// send as if it had no dial-up, a dialled link would be taken for gone without its Down. Every call
// says why, no program runs, and nothing counts as connected.
TEST_F(RasApiTest, AKeyThatCannotBeReadRunsNoProgramAndIsSaid) {
  const std::string flag = m_root / "link";
  const struct {
    const char* name;
    const char* site;
    const char* corrupt;  // the key folder made unreadable, below the registry's HKLM folder
    int code;             // what Dial, HangUp and the listings answer
    const char* up;       // the error texts of Dial and HangUp
    const char* down;
  } cases[] = {
      {"phone book", "SOFTWARE\\Quorvex3\\vhBook", "software/quorvex3/vhbook/phonebook", RasApi::kCannotOpenPhonebook,
       "the phone book HKLM\\SOFTWARE\\Quorvex3\\vhBook\\Phonebook cannot be read (key record is corrupt)",
       "the phone book HKLM\\SOFTWARE\\Quorvex3\\vhBook\\Phonebook cannot be read (key record is corrupt)"},
      {"entry", "SOFTWARE\\Quorvex3\\vhEntry", "software/quorvex3/vhentry/phonebook/provider",
       RasApi::kProgramNotStarted, "Up program of entry provider is not run: its key cannot be read (key record is corrupt)",
       "Down program of entry provider is not run: its key cannot be read (key record is corrupt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRasApi ras{c.site};
    {
      RegKeyHolder key;
      ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, (std::string(c.site) + "\\Phonebook\\provider").c_str(), key.out()),
                REG_OK);
      for (auto [value, text] : {std::pair<const char*, std::string>{"Up", Sh("echo up > " + flag)},
                                 {"Down", "/bin/rm -f " + flag}, {"Check", "/bin/test -e " + flag}})
        ASSERT_EQ(RegSetValue(key.get(), value, REG_SZ, text.c_str(), uint32_t(text.size() + 1)), REG_OK);
    }
    RasHandle handle = 0;
    ASSERT_EQ(ras.Dial("provider", {}, &handle), 0);
    {
      std::ofstream out(m_root / "registry/HKLM/" + c.corrupt + "/@key", std::ios::binary | std::ios::trunc);
      out << "not a key";
    }
    EXPECT_TRUE(ras.IsLoaded());
    std::vector<std::string> names;
    EXPECT_EQ(ras.EnumEntries(names), c.code == RasApi::kCannotOpenPhonebook ? c.code : 0);
    if (c.code != RasApi::kCannotOpenPhonebook) {
      EXPECT_EQ(names, std::vector<std::string>{"provider"});
    }
    std::vector<RasConnection> connections;
    EXPECT_EQ(ras.EnumConnections(connections), c.code == RasApi::kCannotOpenPhonebook ? c.code : 0);
    EXPECT_TRUE(connections.empty());
    uint32_t state = RasApi::kConnected;
    ras.GetConnectStatus(handle, &state);
    EXPECT_EQ(state, RasApi::kDisconnected);
    EXPECT_EQ(ras.HangUp(handle), c.code);
    EXPECT_EQ(ras.ErrorText(c.code), c.down);
    EXPECT_EQ(File("link"), "up\n") << "the Down program did not run";
    ASSERT_EQ(std::remove(flag.c_str()), 0);
    handle = 5;
    EXPECT_EQ(ras.Dial("provider", {}, &handle), c.code);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(ras.ErrorText(c.code), c.up);
    EXPECT_EQ(File("link"), "") << "the Up program did not run";
  }
}

}  // namespace
