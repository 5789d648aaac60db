// The remote-access stand-in over the site's phone book: no "Phonebook" key means no remote access,
// entries are listed, dialing runs Up with the credentials only in its environment, Check tells the
// state, Down hangs up, and a failing or hanging program gives its error text.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
