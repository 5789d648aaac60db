// FakeSession: what the fake administration servers share for their one session: a SocketObject over a
// copy of the peer's descriptor (made on first use, server thread only), the status word of a
// command, the hang-up in the middle of a command, and reading a record item.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include "DataItemStream.h"
#include "SocketObject.h"
#include "support/RawPeer.h"

namespace fake_admin {

class FakeSession {
 protected:
  SocketObject* Socket(RawConnection& peer) {
    if (!m_socket.Get()) {
      m_socket = SmartRef<SocketObject>(new SocketObject());
      m_socket->Attach(::dup(peer.fd()), 0x7F000001);
    }
    return m_socket.Get();
  }
  // The command's status word: 1 refused, 0 done.
  bool Status(RawConnection& peer, bool refused) {
    return Socket(peer)->WriteUInt16(refused ? 1 : 0) == 0 && Socket(peer)->Flush() >= 0;
  }
  // Closes both ends of the session (ours is a copy of the peer's descriptor); ends the handler.
  bool Hangup(RawConnection& peer) {
    Socket(peer)->Close();
    ::shutdown(peer.fd(), SHUT_RDWR);
    return false;
  }
  template <class T>
  SmartRef<T> ReadItem(RawConnection& peer) {
    SmartRef<T> item(new T());
    DataItemStream stream(Socket(peer), DataItemStream::Engine);
    if (stream.ReadItem(item.Get()) < 0) return SmartRef<T>();
    return item;
  }

 private:
  SmartRef<SocketObject> m_socket;
};

}  // namespace fake_admin
