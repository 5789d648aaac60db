// The engine fixture: a loaded, open server object that the session tests build on.
#include "support/engine/EngineFixture.h"

#include <gtest/gtest.h>

#include "POBox.h"
#include "SiteFolders.h"

// The fixture's agent becomes the global one, with its database open but the server not started,
// and its settings carry the test domain and postmaster.
TEST(EngineFixtureTest, ServerObjectIsLoadedOpenAndGlobal) {
  EngineFixture engine;
  EXPECT_EQ(GlobalVirtualAgent.Get(), &engine.Agent());
  EXPECT_TRUE(engine->IsDatabaseOpen());
  EXPECT_FALSE(engine->IsStarted());
  EXPECT_STREQ("test.example", engine->Settings()->DomainName);
  EXPECT_STREQ("postmaster", engine->Settings()->PostmasterAddress.LocalPart());
  EXPECT_EQ(engine.MailPath(), MailFolder);

  // A mailbox added through the fixture authenticates with its password (0 means success), and a
  // message stored through the fixture can be delivered to it.
  ASSERT_EQ(0, engine.AddMailbox("alice", "secret"));
  EXPECT_EQ(0, engine->PostOffice().Authenticate("alice", "secret"));
  const MessageId id = engine.StoreMessage();
  EXPECT_EQ(0, engine->PostOffice().DeliverToMailbox("alice", id, nullptr, true));
}

TEST(EngineFixtureTest, KeyValuesWrittenBeforeLoadReachTheSettings) {
  EngineFixture::Options options;
  options.domain = "other.example";
  // The writeKey callback runs before the load, so the number it writes shows in the loaded
  // settings; ChangeSettings then alters them afterwards.
  options.writeKey = [](HKEY key) { EngineFixture::WriteNumber(key, "PostMasterFlag", 1); };
  EngineFixture engine(options);
  EXPECT_STREQ("other.example", engine->Settings()->DomainName);
  EXPECT_EQ(1, engine->Settings()->PostMasterFlag);
  engine.ChangeSettings([](VirtualAgentParameters& p) { p.PostMasterFlag = 0; });
  EXPECT_EQ(0, engine->Settings()->PostMasterFlag);
}

TEST(EngineFixtureTest, EndsCleanlyAndASecondOneStartsFresh) {
  { EngineFixture first; first.AddMailbox("bob", "pw"); }
  // Destroying the first fixture clears the global agent before the second one is built.
  EXPECT_EQ(nullptr, GlobalVirtualAgent.Get());
  EngineFixture second;
  int32_t id = 0, flags = 0;
  EXPECT_EQ(1, second->PostOffice().ResolveUser("bob", &id, &flags));
}
