// The background scanner's stand-in: held messages are released for delivery, both those handed to it
// and those still held (or taken by a scan that stopped) when the site starts.
#include <gtest/gtest.h>

#include "MainMsgBase.h"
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

TEST(OfflineMailProcessorTest, HeldMessagesAreReleasedAtStartWhateverTheirHoldState) {
  EngineFixture site;
  VirtualAgent& agent = site.Agent();
  const char letters[] = {'B', 'C', 'D', 'E', 'A'};
  std::vector<MessageId> ids;
  for (char letter : letters) {
    ids.push_back(site.StoreMessage());
    SetCheckOf(agent, ids.back(), letter);
  }
  ASSERT_EQ(agent.BackgroundScanner().ReloadHeldMessages(), 0);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(CheckOf(agent, ids[i]), 'A') << "held as " << letters[i];
}

TEST(OfflineMailProcessorTest, AHandedMessageIsReleasedAndOtherLettersAreLeftAlone) {
  EngineFixture site;
  VirtualAgent& agent = site.Agent();
  const MessageId held = site.StoreMessage();
  SetCheckOf(agent, held, 'C');
  agent.BackgroundScanner().Enqueue(held, 'C');
  EXPECT_EQ(CheckOf(agent, held), 'A');

  const MessageId failed = site.StoreMessage();
  SetCheckOf(agent, failed, 'G');
  agent.BackgroundScanner().Enqueue(failed, 'G');
  EXPECT_EQ(CheckOf(agent, failed), 'G');
}

}  // namespace
