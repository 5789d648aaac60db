// FakeAdminServer: a scripted administration server for the console's tests. It accepts one
// connection on 127.0.0.1 (own thread), plays the greeting and accepts the sealed login, then reads
// command codes until the console closes: each code is recorded and answered by the handler given for
// it (a code without a handler ends the session, as the engine does with a broken request).
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "MD5.h"
#include "RC6.h"
#include "support/RawPeer.h"

namespace fake_admin {

inline const uint8_t kLinkKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr uint32_t kChallenge = 0xA1B2C3D4;
constexpr uint16_t kEndSession = 9999;

// Wire pieces the handlers send.
inline std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline std::vector<uint8_t> U32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
inline std::vector<uint8_t> Text(const std::string& t) {
  std::vector<uint8_t> out{uint8_t(t.size())};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}
inline std::vector<uint8_t> Wide(const std::u16string& t) {
  std::vector<uint8_t> out{uint8_t(t.size())};
  for (char16_t c : t) {
    out.push_back(uint8_t(c));
    out.push_back(uint8_t(c >> 8));
  }
  return out;
}
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FakeAdminServer {
 public:
  // Reads the command's arguments from the peer and answers; false ends the session.
  using Handler = std::function<bool(RawConnection& peer)>;

  explicit FakeAdminServer(std::map<uint16_t, Handler> handlers, std::string password = "secret",
                           uint32_t version = 0x300, uint32_t flags = 0x8000)
      : m_handlers(std::move(handlers)),
        m_password(std::move(password)),
        m_server([this, version, flags](RawConnection& peer) { Run(peer, version, flags); }) {}

  std::string address() const { return m_server.address(); }
  uint16_t port() const { return m_server.port(); }
  // Waits for the session to end; the codes the console sent, in order.
  std::vector<uint16_t> Join() {
    m_server.Join();
    return m_codes;
  }

 private:
  void Run(RawConnection& peer, uint32_t version, uint32_t flags) {
    peer.SendU32(version);
    peer.SendU32(flags);
    if (version != 0x300) return;
    peer.SendU32(kChallenge);
    const std::vector<uint8_t> sealed = peer.Read(32);
    std::vector<uint8_t> plain;
    RC6Context context;
    context.SetKey(kLinkKey, sizeof kLinkKey);
    if (sealed.size() == 32) UnsealBlock(context, sealed.data(), sealed.size(), plain);
    uint8_t digest[16];
    Md5OfText(m_password.c_str(), digest);
    const bool ok = plain.size() == 20 && std::equal(digest, digest + 16, plain.begin() + 4);
    peer.SendU16(ok ? 0 : 2);
    if (!ok) return;
    for (;;) {
      const std::vector<uint8_t> code = peer.Read(2);
      if (code.size() != 2) return;
      const uint16_t c = uint16_t(code[0] << 8 | code[1]);
      m_codes.push_back(c);
      if (c == kEndSession) continue;
      auto it = m_handlers.find(c);
      if (it == m_handlers.end() || !it->second(peer)) return;
    }
  }

  std::map<uint16_t, Handler> m_handlers;
  std::string m_password;
  std::vector<uint16_t> m_codes;
  ScriptedServer m_server;  // last: its thread runs Run, which uses the members above
};

}  // namespace fake_admin
