// The dial-up upstream queue over a temporary site: entries added per recipient, taken one at a
// time, their retries written back, the one sent removed (the filter names the recipient), taken
// records given back at open and when a send-out starts, and the purge of a message's records.
#include <gtest/gtest.h>

#include "MailEnvelope.h"
#include "OutgoingQueueBase.h"
#include "support/TempSite.h"

namespace {

class UpstreamQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (queue.Open() != 0) {
      ASSERT_EQ(0, queue.Create());
      ASSERT_EQ(0, queue.Open());
    }
  }
  int32_t Count(const char* filter) { return queue.CountMatching(filter); }

  TempSite site;
  OutgoingQueueBase queue;
};

TEST_F(UpstreamQueueTest, RecipientsAreTakenRetriedAndRemovedOneByOne) {
  MessageId id, other;
  id.Generate(1);
  other.Generate(2);
  EXPECT_EQ(-100, queue.AddEntry(id, EMailAddr()));
  EXPECT_EQ(0, Count(nullptr));
  ASSERT_EQ(0, queue.AddEntry(id, EMailAddr("bob", "example.net")));
  ASSERT_EQ(0, queue.AddEntry(id, EMailAddr("Carol", "Example.NET")));
  ASSERT_EQ(0, queue.AddEntry(other, EMailAddr("dave", "example.net")));
  EXPECT_EQ(3, queue.CountPending());

  SmartRef<MailSession> first(new MailSession()), second(new MailSession());
  ASSERT_EQ(0, queue.TakeNext(*first));
  EXPECT_EQ(id, first->id);
  EXPECT_EQ("bob@example.net", first->receiver.ToString());
  ASSERT_EQ(0, queue.TakeNext(*second));
  EXPECT_EQ("carol@example.net", second->receiver.ToString());
  EXPECT_EQ(1, queue.CountPending());

  second->retries = 5;
  EXPECT_EQ(0, queue.UpdateRetries(*second));
  EXPECT_EQ(1, Count("RETRIES=5 .AND. TOUSER='carol'"));
  EXPECT_EQ(0, Count("RETRIES=5 .AND. TOUSER='bob'"));

  // Sending the first removes only its own record.
  EXPECT_EQ(0, queue.RemoveSent(*first));
  EXPECT_EQ(1, queue.RemoveSent(*first));
  EXPECT_EQ(0, Count("TOUSER='bob'"));
  EXPECT_EQ(2, Count(nullptr));

  // A send-out that starts gives back what the last one left taken.
  EXPECT_EQ(0, queue.ResetInProgressLocked());
  EXPECT_EQ(2, queue.CountPending());
  SmartRef<MailSession> again(new MailSession());
  ASSERT_EQ(0, queue.TakeNext(*again));
  EXPECT_EQ(5u, again->retries);

  EXPECT_EQ(0, queue.DeleteByMessageId(id));
  EXPECT_EQ(1, queue.DeleteByMessageId(id));
  EXPECT_EQ(1, Count(nullptr));
}

TEST_F(UpstreamQueueTest, TakenRecordsWaitAgainAfterARestart) {
  MessageId id;
  id.Generate(1);
  ASSERT_EQ(0, queue.AddEntry(id, EMailAddr("bob", "example.net")));
  SmartRef<MailSession> job(new MailSession());
  ASSERT_EQ(0, queue.TakeNext(*job));
  EXPECT_EQ(1, queue.TakeNext(*job));
  ReleaseDatabaseContext();

  OutgoingQueueBase reopened;
  ASSERT_EQ(0, reopened.Open());
  EXPECT_EQ(1, reopened.CountPending());
  EXPECT_EQ(1, reopened.ResetInProgress());  // nothing left to give back
}

}  // namespace
