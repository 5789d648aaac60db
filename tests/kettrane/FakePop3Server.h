// FakePop3Server: a scripted POP3 server for the client kit's tests, on 127.0.0.1 with an ephemeral
// port. It sends the first scripted reply as the greeting and answers the n-th command line with reply
// n; a reply holding kHangUp is sent up to that mark and then the connection is closed; one holding
// kSilence is sent up to that mark and then nothing more is sent (the server calls atSilence and
// waits for the client to close); one starting with kTrickle sends the rest a byte every 50 ms and
// then falls silent. After the script it answers "+OK" to every further line. It records every byte
// the client sent until the client closed (or the server hung up).
#pragma once
#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "support/RawPeer.h"

class FakePop3Server {
 public:
  static constexpr char kHangUp = '\x04';
  static constexpr char kSilence = '\x05';
  static constexpr char kTrickle = '\x06';

  explicit FakePop3Server(std::vector<std::string> replies, std::function<void()> atSilence = {})
      : m_atSilence(std::move(atSilence)),
        m_server([this, replies = std::move(replies)](RawConnection& peer) { Serve(peer, replies); }) {}

  uint16_t port() const { return m_server.port(); }
  // Waits for the session to end, then gives every byte the client sent.
  const std::string& Received() {
    m_server.Join();
    return m_received;
  }

 private:
  // Sends the reply; false when it asked to hang up or fell silent.
  bool Reply(RawConnection& peer, const std::string& reply) {
    if (!reply.empty() && reply[0] == kTrickle) {
      for (size_t i = 1; i < reply.size(); ++i) {
        if (!peer.Send(&reply[i], 1)) return false;
        pollfd p{peer.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 0) break;  // the client closed (or sent): stop trickling
      }
      return Silence(peer);
    }
    const size_t cut = reply.find_first_of(std::string{kHangUp, kSilence});
    peer.Send(reply.data(), cut == std::string::npos ? reply.size() : cut);
    if (cut != std::string::npos && reply[cut] == kSilence) return Silence(peer);
    return cut == std::string::npos;
  }
  // Sends nothing more; keeps what the client sends until it closes.
  bool Silence(RawConnection& peer) {
    if (m_atSilence) m_atSilence();
    for (std::vector<uint8_t> byte; !(byte = peer.Read(1)).empty();) m_received.push_back(static_cast<char>(byte[0]));
    return false;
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

  std::function<void()> m_atSilence;
  std::string m_received;
  ScriptedServer m_server;  // last: its thread ends before the members it uses
};
