// FakePop3Server: a scripted POP3 server for the client kit's tests, on 127.0.0.1 with an ephemeral
// port. It sends the first scripted reply as the greeting and answers the n-th command line with reply
// n; a reply holding kHangUp is sent up to that mark and then the connection is closed. After the
// script it answers "+OK" to every further line. It records every byte the client sent until the
// client closed (or the server hung up).
#pragma once
#include <string>
#include <vector>

#include "support/RawPeer.h"

class FakePop3Server {
 public:
  static constexpr char kHangUp = '\x04';

  explicit FakePop3Server(std::vector<std::string> replies)
      : m_server([this, replies = std::move(replies)](RawConnection& peer) { Serve(peer, replies); }) {}

  uint16_t port() const { return m_server.port(); }
  // Waits for the session to end, then gives every byte the client sent.
  const std::string& Received() {
    m_server.Join();
    return m_received;
  }

 private:
  // Sends the reply; false when it asked to hang up.
  static bool Reply(RawConnection& peer, const std::string& reply) {
    const size_t cut = reply.find(kHangUp);
    peer.Send(reply.data(), cut == std::string::npos ? reply.size() : cut);
    return cut == std::string::npos;
  }

  void Serve(RawConnection& peer, const std::vector<std::string>& replies) {
    size_t next = 0;
    if (!replies.empty() && !Reply(peer, replies[next++])) return;
    for (;;) {
      std::string line;
      while (line.empty() || line.back() != '\n') {
        const std::vector<uint8_t> byte = peer.Read(1);
        if (byte.empty()) return;  // the client closed
        line.push_back(static_cast<char>(byte[0]));
        m_received.push_back(static_cast<char>(byte[0]));
      }
      if (!Reply(peer, next < replies.size() ? replies[next++] : "+OK\r\n")) return;
    }
  }

  std::string m_received;
  ScriptedServer m_server;  // last: its thread ends before the members it uses
};
