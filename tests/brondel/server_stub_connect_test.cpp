// The administration client's connect: the name lookup and the TCP connect are part of the login's
// exchange, so a name service that never answers and a server that never answers the connect end by
// the exchange's one deadline, and within a moment of the wait hook saying stop; each failure says
// what failed, and a lookup given up that the resolver still runs is freed once it has finished.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Brondel/client/ServerStub.h"
#include "HostLookup.h"
#include "support/BlackholeListener.h"
#include "support/FakeLookup.h"
#include "support/FakeNameService.h"
#include "support/WinsockRoutes.h"

namespace {

using namespace std::chrono;
using Failure = ServerStub::Failure;

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(ServerStubConnect, ServerNotReachedEndsByTheDeadlineOrTheHook) {
  BlackholeListener blackhole;
  ASSERT_TRUE(blackhole.full());
  const std::string silentPort = "127.0.0.1:" + std::to_string(blackhole.port());
  struct Case {
    const char* name;
    std::string address;
    bool stallLookup;
    milliseconds exchange;
    milliseconds stopAfter;  // the hook says stop this long after the start; 0: never
    Failure failure;
    const char* text;
  } cases[] = {
      {"name service never answers", "admin.site.test", true, milliseconds(400), milliseconds(0),
       Failure::LookupTimedOut, "The server's name admin.site.test could not be looked up within 1 second."},
      {"name service never answers, Cancel", "admin.site.test", true, minutes(10), milliseconds(200),
       Failure::Cancelled, nullptr},
      {"connect never answered", silentPort, false, milliseconds(400), milliseconds(0), Failure::ConnectTimedOut,
       "The server 127.0.0.1 did not take the connection within 1 second."},
      {"connect never answered, Cancel", silentPort, false, minutes(10), milliseconds(200), Failure::Cancelled,
       nullptr},
      {"unknown name", "nowhere.site.test", false, minutes(10), milliseconds(0), Failure::UnknownHost,
       "The server's name nowhere.site.test was not found."},
  };
  for (const Case& c : cases) {
    FakeNameService names;
    if (c.stallLookup) FakeLookup::Stall();
    ServerStub stub(kKey);
    stub.SetTimeout(static_cast<uint32_t>(duration_cast<milliseconds>(minutes(10)).count()));
    stub.SetExchangeTimeout(static_cast<uint32_t>(c.exchange.count()));
    const auto start = steady_clock::now();
    int asked = 0;
    stub.SetWaitHook([&] {
      ++asked;
      return c.stopAfter.count() == 0 || steady_clock::now() - start < c.stopAfter;
    });
    EXPECT_EQ(-1, stub.Connect(c.address.c_str(), "secret")) << c.name;
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(c.failure, stub.LastFailure()) << c.name << ": " << stub.FailureText();
    if (c.text) {
      EXPECT_EQ(c.text, stub.FailureText()) << c.name;
    }
    const milliseconds due = c.stopAfter.count() ? c.stopAfter : c.exchange;
    EXPECT_LT(took, due + seconds(1)) << c.name;
    if (c.failure != Failure::UnknownHost) {
      EXPECT_GT(asked, 0) << c.name << ": the wait hook was not asked while the console waited";
    }
    EXPECT_FALSE(stub.IsConnected()) << c.name;
    FakeLookup::Release();
    EXPECT_EQ(0u, HostLookupsLeft()) << c.name << ": a lookup given up is freed once it has finished";
  }
}

// A lookup given up while the resolver runs it is kept until the resolver is done with it.
TEST(ServerStubConnect, LookupGivenUpIsKeptUntilItEnds) {
  FakeNameService names;
  FakeLookup::Stall();
  ServerStub stub(kKey);
  stub.SetExchangeTimeout(100);
  EXPECT_EQ(-1, stub.Connect("admin.site.test", "secret"));
  EXPECT_EQ(Failure::LookupTimedOut, stub.LastFailure());
  EXPECT_EQ(1u, HostLookupsLeft());
  FakeLookup::Release();
  EXPECT_EQ(0u, HostLookupsLeft());
}

}  // namespace
