// The background scanner's stand-in: held messages are released for delivery, both those handed to it
// and those still held (or taken by a scan that stopped) when the site starts.
#include <gtest/gtest.h>

#include "MainMsgBase.h"
#include "SendToList.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/OfflineMailProcessor.h"
#include "support/engine/EngineFixture.h"

namespace {

char CheckOf(VirtualAgent& agent, const MessageId& id) {
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  if (agent.ArchiveTable().ReadItem(item.Get()) != 0) return '?';
  return item->CheckLetter();
}

void SetCheckOf(VirtualAgent& agent, const MessageId& id, char letter) {
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  ASSERT_EQ(agent.ArchiveTable().SetCheck(letter, item.Get()), 0);
}

// Two jobs of the message held as a held store leaves them (SENDSTATUS 9).
void AddHeldJobs(VirtualAgent& agent, const MessageId& id) {
  for (const char* to : {"bob", "carol"})
    ASSERT_EQ(agent.OutboundTable().AddJob(id, 9, "alice", "test.example", to, "remote.example", 0, 0, nullptr, 4), 0);
}

TEST(OfflineMailProcessorTest, HeldMessagesAreReleasedAtStartWhateverTheirHoldState) {
  EngineFixture site;
  VirtualAgent& agent = site.Agent();
  const char letters[] = {'B', 'C', 'D', 'E', 'A'};
  std::vector<MessageId> ids;
  for (char letter : letters) {
    ids.push_back(site.StoreMessage());
    SetCheckOf(agent, ids.back(), letter);
  }
  AddHeldJobs(agent, ids[0]);
  ASSERT_EQ(agent.OutboundTable().CountPending(), 0);
  ASSERT_EQ(agent.BackgroundScanner().ReloadHeldMessages(), 0);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(CheckOf(agent, ids[i]), 'A') << "held as " << letters[i];
  EXPECT_EQ(agent.OutboundTable().CountPending(), 2) << "the held jobs are released for delivery";
}

TEST(OfflineMailProcessorTest, AHandedMessageIsReleasedAndOtherLettersAreLeftAlone) {
  EngineFixture site;
  VirtualAgent& agent = site.Agent();
  const MessageId failed = site.StoreMessage();
  SetCheckOf(agent, failed, 'G');
  AddHeldJobs(agent, failed);
  agent.BackgroundScanner().Enqueue(failed, 'G');
  EXPECT_EQ(CheckOf(agent, failed), 'G');
  EXPECT_EQ(agent.OutboundTable().CountPending(), 0);

  const MessageId held = site.StoreMessage();
  SetCheckOf(agent, held, 'C');
  AddHeldJobs(agent, held);
  agent.BackgroundScanner().Enqueue(held, 'C');
  EXPECT_EQ(CheckOf(agent, held), 'A');
  EXPECT_EQ(agent.OutboundTable().CountPending(), 2) << "only the passed message's jobs are released";
}

}  // namespace
