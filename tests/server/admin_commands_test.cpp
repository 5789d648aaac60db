// The administration commands through the console's client against a real session on the server
// object: mailboxes, settings with clamped values, system lists, IP lists, classified domains,
// header rules, the administration password, virtual hosts with their mailboxes and the jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "DomainNameArchive.h"
#include "POBox.h"
#include "Pause.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "UserBase.h"
#include "VirtualHostService.h"
#include "Ostrel/shared/AdminCommand.h"
#include "Ostrel/shared/IPFilterList.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/SiteServer.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "platform/registry/Registry.h"
#include "support/engine/AdminHarness.h"
#include "support/engine/EngineFixture.h"

namespace {

class AdminCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Builds the site key path from this engine's site name, so that settings written during the
    // test land under this engine's key. The stored password is set before Connect so that the
    // login with "adminpw" succeeds. The stub takes the harness's link key so that both ends use
    // the same key. A failed ASSERT here stops the test before its body runs.
    SiteKeyPath = "SOFTWARE\\Quorvex3\\" + m_engine.SiteName();
    AdminHarness::SetStoredPassword("adminpw");
    m_stub.SetLinkKey(m_harness.linkKey());
    ASSERT_EQ(m_stub.Connect(m_harness.address().c_str(), "adminpw"), 0);
  }
  // The session is ended and closed before SiteKeyPath is cleared, so no write from this test can
  // reach the key afterwards. An empty path leaves the site key unwritable, which
  // ChangesThatCannotBeSavedAreRefused uses on purpose.
  void TearDown() override {
    m_stub.EndSession();
    m_stub.Close();
    SiteKeyPath.clear();
  }
  // A setting as the site key holds it now.
  uint32_t SavedNumber(const char* name) {
    // value starts at 0 and the result of RegQueryValue is not checked, so a missing value reads
    // as 0. size passes the 4-byte width of the buffer.
    uint32_t value = 0, type = 0, size = sizeof value;
    RegQueryValue(m_engine.SiteKey(), name, &type, &value, &size);
    return value;
  }
  // The server-side agent the session acts on, read directly to check what each command changed.
  VirtualAgent& agent() { return *GlobalVirtualAgent.Get(); }
  // Ends the session, waits until the listener's one place is free again and logs in anew.
  int Reconnect(const char* password) {
    // m_ended counts the sessions that have ended so far. WaitForEndedSessions(++m_ended) blocks
    // until this one has ended too, so the listener's single place is free before Connect runs. It
    // returns Connect's result: 0 on success, or -1 with LastStatus 2 for a wrong password, as
    // AdministrationPasswordChange shows.
    m_stub.EndSession();
    m_stub.Close();
    EXPECT_TRUE(m_harness.WaitForEndedSessions(++m_ended));
    return m_stub.Connect(m_harness.address().c_str(), password);
  }

  // Runs one status command: the exchange must complete; returns the server's status.
  int Status(int exchange) {
    // EXPECT rather than ASSERT: a failed exchange is reported, and the last status is still
    // returned so the test goes on. In these tests, 0 means accepted and 1 means refused.
    EXPECT_EQ(exchange, 0);
    return m_stub.LastStatus();
  }

  EngineFixture m_engine;
  // Installed for the fixture's lifetime; the hook answers true whatever number it is given.
  ScopedPauseHook m_noPauses{[](uint32_t) { return true; }};
  AdminHarness m_harness;
  ServerStub m_stub;
  // Advanced once for each session ended on purpose, by Reconnect and by the paging test.
  int m_ended = 0;
};

// Returns a raw new item, which each caller hands to a SmartRef. A null password leaves the item's
// password unset.
UserItem* NewUser(const char* name, const char* password) {
  auto* item = new UserItem();
  item->SetName(name);
  if (password) item->SetPassword(password);
  return item;
}

UserItem* FindUser(GenericDatabaseItemArray& list, const char* name) {
  // The match is exact and case-sensitive. This works only because listings return names in lower
  // case: "Alice" is added and "alice" is found. Items without a user are skipped. The pointer
  // belongs to list and is stale once list is filled again.
  for (GenericDatabaseItem* item : list) {
    auto* u = static_cast<UserItem*>(item);
    if (u->user && std::strcmp(u->user, name) == 0) return u;
  }
  return nullptr;
}

std::string FileText(const std::string& path) {
  // Reads the whole file as bytes. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Names are compared without case: "alice" counts as a duplicate of "Alice", and a name of blanks
// is refused. Authenticate returns 0 for a matching password.
TEST_F(AdminCommandsTest, MailboxesAddListUpdateAndDelete) {
  SmartRef<UserItem> alice(NewUser("Alice", "pw1"));
  alice->fullName = strdup("Alice Example");
  alice->maxSize = 100000;
  EXPECT_EQ(Status(m_stub.AddMailbox(alice.Get())), 0);
  SmartRef<UserItem> again(NewUser("alice", "other"));
  EXPECT_EQ(Status(m_stub.AddMailbox(again.Get())), 1);
  SmartRef<UserItem> blank(NewUser("  ", "pw"));
  EXPECT_EQ(Status(m_stub.AddMailbox(blank.Get())), 1);
  EXPECT_EQ(agent().PostOffice().Authenticate("alice", "pw1"), 0);

  GenericDatabaseItemArray list;
  ASSERT_EQ(m_stub.ListMailboxes(list), 0);
  UserItem* listed = FindUser(list, "alice");
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->password, nullptr);  // passwords never travel to the console
  EXPECT_STREQ(listed->fullName, "Alice Example");
  EXPECT_EQ(listed->maxSize, 100000);
  EXPECT_EQ(listed->messageCount, 0);

  // The name in upper case still finds the mailbox.
  EXPECT_EQ(Status(m_stub.SetMailboxPassword("ALICE", "pw2")), 0);
  EXPECT_EQ(agent().PostOffice().Authenticate("alice", "pw2"), 0);

  // An update changes the password only when the request says so.
  SmartRef<UserItem> update(NewUser("alice", "pw3"));
  update->maxSize = 5000;
  EXPECT_EQ(Status(m_stub.UpdateMailbox(update.Get())), 0);
  EXPECT_EQ(agent().PostOffice().Authenticate("alice", "pw2"), 0);
  // With kUserNewPassword set in userFlag, the same request now replaces the password.
  update->userFlag = kUserNewPassword;
  EXPECT_EQ(Status(m_stub.UpdateMailbox(update.Get())), 0);
  EXPECT_EQ(agent().PostOffice().Authenticate("alice", "pw3"), 0);

  // Mode 1 with an empty name is refused. Mode 2 is stored with kUserForwardKeep set and
  // kUserForward clear, as the check below shows.
  EXPECT_EQ(Status(m_stub.SetMailboxForwarding(1, "", "bob", "example.org")), 1);
  EXPECT_EQ(Status(m_stub.SetMailboxForwarding(2, "alice", "bob", "example.org")), 0);
  ASSERT_EQ(m_stub.ListMailboxes(list), 0);
  listed = FindUser(list, "alice");
  ASSERT_NE(listed, nullptr);
  EXPECT_STREQ(listed->fwdUser, "bob");
  EXPECT_STREQ(listed->fwdHost, "example.org");
  EXPECT_EQ(listed->userFlag & (kUserForward | kUserForwardKeep), kUserForwardKeep);
  // The maxSize from the earlier update survives the forwarding change.
  EXPECT_EQ(listed->maxSize, 5000);

  // Remailing needs a destination: none given and no forwarding address.
  SmartRef<UserItem> carol(NewUser("carol", "pw"));
  EXPECT_EQ(Status(m_stub.AddMailbox(carol.Get())), 0);
  EXPECT_EQ(Status(m_stub.RemailMailbox("carol", "", "")), 1);

  // A mixed-case name deletes only that mailbox; carol stays.
  EXPECT_EQ(Status(m_stub.DeleteMailbox("Alice")), 0);
  EXPECT_FALSE(agent().Accounts().NameExists("alice"));
  EXPECT_TRUE(agent().Accounts().NameExists("carol"));
}

// The settings read back carry an empty administration password, and sending them back does not
// overwrite the stored one. Out-of-range values are clamped before they are applied and saved:
// IssueRate 999999 becomes 1000 and ServerMaxConnections 0 becomes 1, while MaxReceiver 77 is kept
// as sent.
TEST_F(AdminCommandsTest, SettingsAreClampedSavedAndLeaveTheAdministrationPassword) {
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  ASSERT_EQ(m_stub.GetServerSettings(*settings.Get()), 0);
  EXPECT_EQ(settings->IssueRate, agent().Settings()->IssueRate);
  EXPECT_EQ(settings->BrondelAdminPassword.Length(), 0u);

  settings->IssueRate = 999999;
  settings->ServerMaxConnections = 0;
  settings->MaxReceiver = 77;
  EXPECT_EQ(Status(m_stub.SetServerSettings(*settings.Get())), 0);
  EXPECT_EQ(agent().Settings()->IssueRate, 1000);
  EXPECT_EQ(agent().Settings()->ServerMaxConnections, 1);
  EXPECT_EQ(agent().Settings()->MaxReceiver, 77);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("adminpw"));

  // The clamped value, not the one sent, is what reaches the registry.
  EXPECT_EQ(SavedNumber("IssueRate"), 1000u);
  SmartRef<VirtualAgentParameters> back(new VirtualAgentParameters());
  ASSERT_EQ(m_stub.GetServerSettings(*back.Get()), 0);
  EXPECT_EQ(back->IssueRate, 1000);
  EXPECT_EQ(back->MaxReceiver, 77);

  // The next login still needs the old password.
  EXPECT_EQ(Reconnect("adminpw"), 0);
}

TEST_F(AdminCommandsTest, ChangesThatCannotBeSavedAreRefused) {
  SiteKeyPath.clear();  // the site key cannot be written
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  ASSERT_EQ(m_stub.GetServerSettings(*settings.Get()), 0);
  settings->MaxReceiver = 55;
  // The settings are refused because they cannot be saved.
  EXPECT_EQ(Status(m_stub.SetServerSettings(*settings.Get())), 1);
  IPFilterList none;
  // Even empty IP lists are refused when they cannot be written.
  EXPECT_EQ(Status(m_stub.SetIPFilterLists(none, none, none, none)), 1);
  // The password change is undone: the registry still holds the old one.
  EXPECT_EQ(m_stub.ChangeAdminPassword("newpw", "adminpw"), 1);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("adminpw"));
}

TEST_F(AdminCommandsTest, SystemLists) {
  std::vector<std::string> names;
  ASSERT_EQ(m_stub.ListBlocklistServices(names), 0);
  // The names must match the agent's blocklist services exactly and in the same order.
  EXPECT_EQ(names, agent().Blocklists().Names());

  // Windows users are listed only with Windows authentication (SystemFlags 0x10).
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  ASSERT_EQ(m_stub.GetServerSettings(*settings.Get()), 0);
  settings->SystemFlags &= ~0x10;
  ASSERT_EQ(Status(m_stub.SetServerSettings(*settings.Get())), 0);
  // The vector is pre-filled so that an empty result proves the call cleared it.
  names = {"stale"};
  ASSERT_EQ(m_stub.ListWindowsUsers(names), 0);
  EXPECT_TRUE(names.empty());

  // -1 shows that the count is written even when there is nothing to list.
  int32_t listed = -1;
  names = {"stale"};
  ASSERT_EQ(m_stub.ListDialupEntries(listed, names), 0);
  EXPECT_EQ(listed, 0);
  EXPECT_TRUE(names.empty());
}

TEST_F(AdminCommandsTest, IPFilterListsRoundTrip) {
  IPFilterList lists[4];
  // Lists 0 and 2 exclude, and lists 1 and 3 include. Each list holds one range of 256 addresses,
  // shifted by 256 per list: list 1 covers 0x0A000100 to 0x0A0001FF.
  for (int i = 0; i < 4; ++i) {
    lists[i].SetExclude(i % 2 == 0);
    IPRange r;
    r.Set(0x0A000000u + uint32_t(i) * 256, 0x0A0000FFu + uint32_t(i) * 256);
    lists[i].Add(r);
  }
  EXPECT_EQ(Status(m_stub.SetIPFilterLists(lists[0], lists[1], lists[2], lists[3])), 0);
  // The third list sent becomes the agent's ClassB filter. The POP3 filter excludes, which only
  // lists 0 and 2 do.
  EXPECT_EQ(agent().ClassBFilter().Ranges(), lists[2].Ranges());
  EXPECT_EQ(agent().POP3Filter().Exclude(), true);

  IPFilterList got[4];
  ASSERT_EQ(m_stub.GetIPFilterLists(got[0], got[1], got[2], got[3]), 0);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i].Ranges(), lists[i].Ranges()) << i;
    EXPECT_EQ(got[i].Exclude(), lists[i].Exclude()) << i;
  }
}

// Each domain is stored with its class number. The whole set replaces the agent's set and is also
// written to ClassifiedDomains.list in DBFolder.
TEST_F(AdminCommandsTest, ClassifiedDomainsAreReplacedAndWritten) {
  DomainNameArchive archive;
  archive.Add("example.org", 1);
  archive.Add("spam.test", 3);
  EXPECT_EQ(Status(m_stub.SetClassifiedDomains(archive)), 0);
  uint32_t value = 0;
  EXPECT_TRUE(agent().ClassifiedDomains().Find("spam.test", &value));
  EXPECT_EQ(value, 3u);
  EXPECT_NE(FileText(DBFolder + "ClassifiedDomains.list").find("spam.test"), std::string::npos);

  DomainNameArchive got;
  ASSERT_EQ(m_stub.GetClassifiedDomains(got), 0);
  EXPECT_TRUE(got.Equals(archive));
}

TEST_F(AdminCommandsTest, HeaderRulesAreReplacedAndACountOfZeroEmptiesThem) {
  // A field of 0 and a pattern that does not compile as a regular expression are both kept and
  // returned unchanged.
  std::vector<AdminHeaderRule> rules = {{3, u"viagra"}, {0, u"@spam\\.test$"}, {4, u"[unclosed"}};
  EXPECT_EQ(Status(m_stub.SetHeaderRules(rules)), 0);
  std::vector<AdminHeaderRule> got;
  ASSERT_EQ(m_stub.GetHeaderRules(got), 0);
  ASSERT_EQ(got.size(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    EXPECT_EQ(got[i].field, rules[i].field);
    EXPECT_TRUE(got[i].pattern == rules[i].pattern) << i;
  }

  // An empty request sends a count of zero; it empties both the rules and their file.
  EXPECT_EQ(Status(m_stub.SetHeaderRules({})), 0);
  ASSERT_EQ(m_stub.GetHeaderRules(got), 0);
  EXPECT_TRUE(got.empty());
  EXPECT_TRUE(FileText(DBFolder + "RegularExpressions.list").empty());
}

TEST_F(AdminCommandsTest, AdministrationPasswordChange) {
  // A wrong old password, and then an empty new one, are refused and leave the stored password as
  // it was.
  EXPECT_EQ(m_stub.ChangeAdminPassword("newpw", "wrong"), 1);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("adminpw"));
  EXPECT_EQ(m_stub.ChangeAdminPassword("", "adminpw"), 1);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("adminpw"));
  EXPECT_EQ(m_stub.ChangeAdminPassword("newpw", "adminpw"), 0);
  EXPECT_TRUE(AdminHarness::StoredPasswordIs("newpw"));
  // Login with the old password now fails (-1 from Connect) with status 2.
  EXPECT_EQ(Reconnect("adminpw"), -1);
  EXPECT_EQ(m_stub.LastStatus(), 2);
  EXPECT_EQ(Reconnect("newpw"), 0);
}

TEST_F(AdminCommandsTest, VirtualHostsAndTheirMailboxes) {
  // The host name is stored in lower case. The new host's token is written back into the item
  // sent; the duplicate below, differing only in case, is refused and gets token -1.
  SmartRef<VirtualHostItem> host(new VirtualHostItem());
  host->HOSTNAME = strdup("Virtual.Test");
  ASSERT_EQ(Status(m_stub.AddVirtualHost(host.Get())), 0);
  const int32_t token = host->HOSTTOKEN;
  EXPECT_GT(token, 0);

  SmartRef<VirtualHostItem> duplicate(new VirtualHostItem());
  duplicate->HOSTNAME = strdup("virtual.test");
  EXPECT_EQ(Status(m_stub.AddVirtualHost(duplicate.Get())), 1);
  EXPECT_EQ(duplicate->HOSTTOKEN, -1);

  GenericDatabaseItemArray hosts;
  ASSERT_EQ(m_stub.ListVirtualHosts(hosts), 0);
  ASSERT_EQ(hosts.Count(), 1u);
  EXPECT_STREQ(static_cast<VirtualHostItem*>(hosts.At(0))->HOSTNAME, "virtual.test");

  SmartRef<VirtualMailboxItem> box(new VirtualMailboxItem());
  box->HOSTTOKEN = token;
  box->USERNAME = strdup("info");
  box->FWDUSER = strdup("desk");
  box->FWDHOST = strdup("example.org");
  EXPECT_EQ(Status(m_stub.AddVirtualMailbox(box.Get())), 0);
  GenericDatabaseItemArray boxes;
  ASSERT_EQ(m_stub.ListVirtualMailboxes(token, boxes), 0);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_STREQ(static_cast<VirtualMailboxItem*>(boxes.At(0))->FWDUSER, "desk");

  // The item owns its strdup'd strings, so the old one is freed before it is replaced.
  std::free(box->FWDUSER);
  box->FWDUSER = strdup("helpdesk");
  EXPECT_EQ(Status(m_stub.UpdateVirtualMailbox(box.Get())), 0);
  ASSERT_EQ(m_stub.ListVirtualMailboxes(token, boxes), 0);
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_STREQ(static_cast<VirtualMailboxItem*>(boxes.At(0))->FWDUSER, "helpdesk");
  EXPECT_EQ(Status(m_stub.DeleteVirtualMailbox(box.Get())), 0);
  ASSERT_EQ(m_stub.ListVirtualMailboxes(token, boxes), 0);
  EXPECT_EQ(boxes.Count(), 0u);

  EXPECT_EQ(Status(m_stub.DeleteVirtualHost(token)), 0);
  // Deleting a host that is already gone is refused.
  EXPECT_EQ(Status(m_stub.DeleteVirtualHost(token)), 1);
  ASSERT_EQ(m_stub.ListVirtualHosts(hosts), 0);
  EXPECT_EQ(hosts.Count(), 0u);
}

TEST_F(AdminCommandsTest, OutboundJobs) {
  GenericDatabaseItemArray jobs;
  ASSERT_EQ(m_stub.ListOutboundJobs(jobs), 0);
  // The queue starts empty, so cancelling any job id is refused.
  EXPECT_EQ(jobs.Count(), 0u);
  EXPECT_EQ(Status(m_stub.CancelOutboundJob(12345)), 1);
}

// The queue is listed a page at a time: every job once, in JOBID order, no page above the page size,
// and the queue's lock is free between pages (a job added meanwhile, after the last one listed,
// comes in a later page). The old whole-list command still answers every job.
TEST_F(AdminCommandsTest, OutboundJobsComeInPages) {
  SendToList& queue = agent().OutboundTable();
  std::set<int32_t> stored;
  // Two full pages plus one. With the job added during the walk this makes 2 * page size + 2 jobs,
  // which is three pages: two full ones and a last one of 2.
  const uint32_t total = 2 * AdminLink::kJobsPageSize + 1;
  for (uint32_t i = 0; i < total; ++i) {
    int32_t jobId = 0;
    ASSERT_EQ(0, queue.AddJob(MessageId(1, 2, i), SendToList::kPending, "from", "example.org", "to",
                              "example.net", 0, 0, nullptr, 4, &jobId));
    stored.insert(jobId);
  }
  std::vector<size_t> pages;
  std::vector<int32_t> listed;
  int32_t added = 0;
  // The callback runs once per page and returns true to ask for the next page.
  ASSERT_EQ(0, m_stub.WalkOutboundJobs([&](GenericDatabaseItemArray& page) {
    pages.push_back(page.Count());
    for (GenericDatabaseItem* item : page) listed.push_back(static_cast<SendListItem*>(item)->JOBID);
    if (pages.size() == 1) {
      // Between pages the queue takes a new job (a write: the listing holds no lock now).
      while (added == 0 || added <= listed.back()) {
        if (added != 0) queue.DeleteJob(added);
        EXPECT_EQ(0, queue.AddJob(MessageId(1, 3, 0), SendToList::kPending, "from", "example.org", "to",
                                  "example.net", 0, 0, nullptr, 4, &added));
      }
      stored.insert(added);
    }
    return true;
  }));
  EXPECT_EQ(AdminLink::kStatusOk, m_stub.LastStatus());
  for (size_t n : pages) EXPECT_LE(n, AdminLink::kJobsPageSize);
  EXPECT_EQ(3u, pages.size());
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  // Together with the size check below, this means each job was listed exactly once and none was
  // missed.
  EXPECT_EQ(stored, std::set<int32_t>(listed.begin(), listed.end()));
  EXPECT_EQ(stored.size(), listed.size());

  // The whole list in one answer, as an older console asks for it.
  struct OldConsole : ServerStub {
    int ListAll(GenericDatabaseItemArray& list) {
      SendListItem maker;
      return RequestList(AdminCommand::ListOutboundJobs, list, &maker);
    }
  };
  OldConsole old;
  old.SetLinkKey(m_harness.linkKey());
  // Only one session can be open at a time, so the stub's session is ended, and its end awaited,
  // before the old console connects. It is restored afterwards so TearDown ends a live session.
  m_stub.EndSession();
  m_stub.Close();
  ASSERT_TRUE(m_harness.WaitForEndedSessions(++m_ended));
  ASSERT_EQ(0, old.Connect(m_harness.address().c_str(), "adminpw"));
  GenericDatabaseItemArray all;
  ASSERT_EQ(0, old.ListAll(all));
  EXPECT_EQ(stored.size(), all.Count());
  old.EndSession();
  old.Close();
  ASSERT_TRUE(m_harness.WaitForEndedSessions(++m_ended));
  ASSERT_EQ(0, m_stub.Connect(m_harness.address().c_str(), "adminpw"));
}

}  // namespace
