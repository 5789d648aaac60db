// Fixtures of the settings-sheet tests: a connection record holding a settings record without a
// server, a scripted server that serves and records the settings, filter lists and classified domains,
// field-by-field comparison of settings records, and a modal hook that answers each dialog by its type.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDialog>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Brondel/client/ControlRecord.h"
#include "Brondel/sheets/SheetRunner.h"
#include "DataItemStream.h"
#include "SocketObject.h"
#include "brondel/FakeAdminServer.h"
#include "brondel/ScriptedConsoleUi.h"

namespace sheets_test {

inline void SetText(char*& field, const char* text) {
  std::free(field);
  field = text ? strdup(text) : nullptr;
}

// A settings record as it arrives from a server, without the receiving side's normalisation.
struct RawSettings : ConsoleSettings {
  void AfterRead() override {}
};

// The four class policies of TrustDomains (flags, receivers, bytes, message size each).
inline void SetTrustDomains(VirtualAgentParameters& s, const std::vector<uint32_t>& values) {
  auto* trust = static_cast<uint16_t*>(std::calloc(values.size() * 2 + 1, sizeof(uint16_t)));
  trust[0] = uint16_t(values.size() * 2);
  for (size_t i = 0; i < values.size(); ++i) {
    trust[1 + 2 * i] = uint16_t(values[i]);
    trust[2 + 2 * i] = uint16_t(values[i] >> 16);
  }
  std::free(s.TrustDomains);
  s.TrustDomains = trust;
}

inline const std::vector<uint32_t> kDefaultPolicies = {0x80000102u, ~0u, ~0u,         ~0u, 0x00000103u, ~0u,
                                                       ~0u,         ~0u, 0x4000019Bu, ~0u, ~0u,         ~0u,
                                                       0x20000200u, ~0u, ~0u,         ~0u};

// A settings record in the console's normal form with a value of its own in most fields.
inline std::unique_ptr<ConsoleSettings> SampleSettings() {
  auto s = std::make_unique<ConsoleSettings>();
  s->SetDefaults();
  SetText(s->DomainName, "mail.example.test");
  SetText(s->AvailLoginDomain, "MAILHOST;EXAMPLE");
  SetText(s->LoginDomain, "EXAMPLE");
  SetText(s->SecretCCmailbox, "audit");
  SetText(s->DocumentOwner, "docs");
  SetText(s->OutgoingSMTP, "relay.isp.example");
  SetText(s->SmartHostUsername, "relayuser");
  SetText(s->SmartHostPassword, "relay-secret");
  SetText(s->DialupEntry, "Provider");
  SetText(s->DialupUser, "dialuser");
  SetText(s->DialupPassword, "dial-secret");
  SetText(s->VirusScannerPath, "/opt/scanner/scan");
  s->VirusScannerPlugInType = 3;
  s->SystemFlags = int32_t(0x5E57);  // bits 0-2, 4, 6, 9-12, 14 (bit 8 clear: DNS searched)
  s->TraceLogLevel = 0x0A;
  s->TraceClass = 0x123;
  s->MaxMailSize = 5000000;  // shown rounded, "4.76837M"
  s->MaxExpiryDay = 90;
  s->TCPTimeOut = 5 * 60000;
  s->ServerMaxConnections = 40;
  s->IssueRate = 300;
  s->DiskFreespaceRatio = 700;
  s->POP3FetchDuration = 15;
  s->MAXSendRetry = 12;
  s->ReSendInterval = 20;
  s->AutoSyncMailboxesPeriod = 6;
  s->OperatingMode = 2;
  s->DialupWorkingHour = 0x00FFFF00;  // hours 8-23, periodic
  s->DialupDuration = 30;
  s->ScanOnlineThreshold = 100000;
  s->MaxTranscationError = 25;
  s->RBLType = 1;
  SetTrustDomains(*s, kDefaultPolicies);
  s->Normalise();
  return s;
}

// A record with the sample settings and no server.
inline void LoadSample(ControlRecord& record) { record.ReplaceSettings(SampleSettings()); }

// Compares every field the link carries; a field listed in `except` is not compared.
inline void ExpectSameSettings(ConsoleSettings& want, ConsoleSettings& got,
                               std::vector<std::string> except = {}) {
  for (int i = 0; i < want.FieldCount(); ++i) {
    ItemFieldDesc a, b;
    want.DescribeField(i, a);
    got.DescribeField(i, b);
    const std::string name = want.FieldName(i);
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    switch (a.type) {
      case ItemNumber:
        EXPECT_EQ(*static_cast<int32_t*>(a.storage), *static_cast<int32_t*>(b.storage)) << name;
        break;
      case ItemText:
      case ItemCipherText: {
        const char* x = *static_cast<char**>(a.storage);
        const char* y = *static_cast<char**>(b.storage);
        EXPECT_EQ(std::string(x ? x : "<absent>"), std::string(y ? y : "<absent>")) << name;
        break;
      }
      case ItemArray16: {
        const uint16_t* x = *static_cast<uint16_t**>(a.storage);
        const uint16_t* y = *static_cast<uint16_t**>(b.storage);
        // The link carries an absent array as an empty one.
        const std::vector<uint16_t> vx =
            x ? std::vector<uint16_t>(x, x + 1 + x[0]) : std::vector<uint16_t>{0};
        const std::vector<uint16_t> vy =
            y ? std::vector<uint16_t>(y, y + 1 + y[0]) : std::vector<uint16_t>{0};
        EXPECT_EQ(vx, vy) << name;
        break;
      }
      default: break;  // blocks never travel on the link
    }
  }
}

// A scripted server for the settings: sends `sent` for 71 (and the lists and domains given), records
// what the console sends back with 72, 111 and 113, and answers each with `status`.
class SettingsServer {
 public:
  explicit SettingsServer(ConsoleSettings& sent, uint16_t status = 0,
                          std::vector<std::string> dialup = {"Provider", "Backup"}, uint32_t flags = 0x8000)
      : m_sent(sent),
        m_status(status),
        m_dialup(std::move(dialup)),
        m_server(Handlers(), "secret", 0x300, flags) {}

  std::map<uint16_t, fake_admin::FakeAdminServer::Handler> Handlers() {
    using fake_admin::Cat;
    using fake_admin::U32;
    return {
        {71, [this](RawConnection& peer) { return Write(peer, &m_sent); }},
        {73,
         [this](RawConnection& peer) {
           std::vector<std::vector<uint8_t>> parts = {U32(m_dialup.empty() ? 0 : 1),
                                                      U32(uint32_t(m_dialup.size()))};
           std::vector<uint8_t> out;
           for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
           for (const std::string& e : m_dialup) {
             const auto t = fake_admin::Text(e);
             out.insert(out.end(), t.begin(), t.end());
           }
           return peer.Send(out);
         }},
        {10,
         [](RawConnection& peer) {
           return peer.Send(
               Cat({U32(2), fake_admin::Text("bl.one.example"), fake_admin::Text("bl.two.example")}));
         }},
        {110,
         [](RawConnection& peer) {
           // POP3: only 192.168.1.0/24 granted; class A 10/8; class B and D empty.
           return peer.Send(Cat({{0},
                                 U32(1),
                                 U32(0xC0A80100),
                                 U32(255),
                                 {1},
                                 U32(1),
                                 U32(0x0A000000),
                                 U32(0xFFFFFF),
                                 {1},
                                 U32(0),
                                 {1},
                                 U32(0)}));
         }},
        {112,
         [](RawConnection& peer) {
           return peer.Send(Cat({U32(2), fake_admin::Text("partner.example"), U32(1),
                                 fake_admin::Text("spam.example"), U32(3)}));
         }},
        {72,
         [this](RawConnection& peer) {
           auto got = std::make_unique<RawSettings>();
           if (!Read(peer, got.get())) return false;
           std::lock_guard<std::mutex> hold(m_lock);
           received.push_back(std::move(got));
           return peer.SendU16(m_status);
         }},
        {111,
         [this](RawConnection& peer) {
           SmartRef<SocketObject> socket(new SocketObject());
           if (socket->Attach(::dup(peer.fd()), 0x7F000001) < 0) return false;
           IPFilterList lists[4];
           for (IPFilterList& l : lists) {
             if (l.Receive(socket.Get()) < 0) return false;
           }
           pop3Ranges = lists[0].Ranges();
           pop3Exclude = lists[0].Exclude();
           return peer.SendU16(m_status);
         }},
        {113,
         [this](RawConnection& peer) {
           SmartRef<SocketObject> socket(new SocketObject());
           if (socket->Attach(::dup(peer.fd()), 0x7F000001) < 0) return false;
           if (domains.ReadFrom(socket.Get()) < 0) return false;
           return peer.SendU16(m_status);
         }},
    };
  }

  // Connects the record's new client to this server.
  void Connect(ControlRecord& record) {
    ServerStub* stub = record.AttachStub(std::make_unique<ServerStub>(fake_admin::kLinkKey));
    ASSERT_EQ(stub->Connect(m_server.address().c_str(), "secret"), 0);
  }
  std::vector<uint16_t> Join() { return m_server.Join(); }

  std::vector<std::unique_ptr<RawSettings>> received;
  std::vector<IPRange> pop3Ranges;
  bool pop3Exclude = true;
  DomainNameArchive domains;

 private:
  static bool Write(RawConnection& peer, GenericDatabaseItem* item) {
    SmartRef<SocketObject> socket(new SocketObject());
    if (socket->Attach(::dup(peer.fd()), 0x7F000001) < 0) return false;
    DataItemStream stream(socket.Get(), DataItemStream::Engine);
    return stream.WriteItem(item, true) == 0;
  }
  static bool Read(RawConnection& peer, GenericDatabaseItem* item) {
    SmartRef<SocketObject> socket(new SocketObject());
    if (socket->Attach(::dup(peer.fd()), 0x7F000001) < 0) return false;
    DataItemStream stream(socket.Get(), DataItemStream::Engine);
    return stream.ReadItem(item) == 0;
  }

  ConsoleSettings& m_sent;
  uint16_t m_status;
  std::vector<std::string> m_dialup;
  std::mutex m_lock;
  fake_admin::FakeAdminServer m_server;  // last: its thread uses the members above
};

// Answers each modal dialog with the first handler whose type matches; a dialog without a handler is
// cancelled.
class DialogScript {
 public:
  template <class T, class F>
  DialogScript& On(F handler) {
    m_handlers.push_back([handler](QDialog& d) mutable -> int {
      T* typed = dynamic_cast<T*>(&d);
      return typed ? handler(*typed) : -1;
    });
    return *this;
  }
  int operator()(QDialog& dialog) {
    for (auto& h : m_handlers) {
      const int r = h(dialog);
      if (r >= 0) return r;
    }
    return QDialog::Rejected;
  }

 private:
  std::vector<std::function<int(QDialog&)>> m_handlers;
};

}  // namespace sheets_test
