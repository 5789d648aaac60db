// TCP thread classes: a thread joined to a socket. TCPServerThread is a listener on one IPv4
// address and port that admits peers through an AdmissionCheck; TCPServerThreadWithGroup starts
// one session thread per accepted connection in its own group, up to a maximum in all and one per
// peer address; TCPClientThread
// is the base of every session and client thread.
//
// Stopping: Stop may come from any thread (usually ThreadGroup::StopAll). It shuts the thread's
// socket down under it, so a blocked read, wait, connect or accept fails at once, then sets the
// stop flag. The socket itself is closed by its owner thread or when the last reference goes.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "SmartPointer.h"
#include "SocketObject.h"
#include "ThreadObject.h"

class TCPThreadObject : public ThreadObject {
 public:
  // Starts with a fresh, unconnected SocketObject.
  TCPThreadObject();
  ~TCPThreadObject() override;

  void Stop() override;
  // Closes and releases the current socket, holds connection with a reference of its own (null
  // leaves none) and stores its peer address (network order).
  virtual void SetSocket(SocketObject* connection);

  // The thread's socket (borrowed; valid while the thread holds it). Owner thread only.
  SocketObject* Socket() const { return m_socket.Get(); }
  uint32_t PeerAddressNet() const { return m_peerAddressNet.load(std::memory_order_relaxed); }

 protected:
  // Replaces the held socket; the old one is closed and released.
  void ReplaceSocket(SmartRef<SocketObject> socket);

 private:
  mutable std::mutex m_socketLock;  // guards m_socket against Stop from another thread
  SmartRef<SocketObject> m_socket;
  std::atomic<uint32_t> m_peerAddressNet{0};
};

class TCPClientThread : public TCPThreadObject {
 public:
  // Runs when the last reference goes: closes the socket, then leaves the groups.
  void Shutdown() override;
};

class TCPServerThread : public TCPThreadObject {
 public:
  TCPServerThread() = default;

  void run() override;
  void Stop() override;
  // Listens on the stored address and port and starts the thread in group. -1 for port 0 or
  // 0xFFFF (nothing is started) and when listening fails (the error stays on Server()).
  virtual int Listen(ThreadGroup* group);
  // Address in host order (0 = every address) and port for the next Listen.
  virtual void SetAddress(uint32_t addressHostOrder, uint16_t port);
  // The listening address in network order. A listener bound to every address answers the
  // loopback address, which reaches it, without opening a connection to itself.
  virtual uint32_t LocalAddress();
  // The admission check offered every accepted peer (null admits everybody).
  virtual void SetAcceptFilter(std::shared_ptr<AdmissionCheck> filter);
  // Hooks: a non-zero OnAcceptLoopStart ends the thread before accepting.
  virtual int OnAcceptLoopStart() { return 0; }
  virtual int OnAcceptLoopEnd() { return 0; }
  // Takes over an accepted connection: 0 taken over, non-zero to have it closed.
  virtual int OnAccept(SocketObject* connection);
  // True while the process-wide flag ServerStopping is set.
  virtual bool IsShuttingDown();

  // The listening socket, null before Listen.
  SocketServer* Server() const;
  uint32_t Address() const { return m_address; }
  uint16_t Port() const { return m_port; }

 protected:
  // Runs after an accept failed for lack of resources (descriptors, buffers): pauses before the
  // next accept so that the loop does not spin; failures counts consecutive such failures.
  virtual void BackOffAfterAcceptFailure(uint32_t failures);
  std::shared_ptr<AdmissionCheck> AcceptFilter() const;

 private:
  uint32_t m_address = 0;
  uint16_t m_port = 0;
  mutable std::mutex m_filterLock;
  std::shared_ptr<AdmissionCheck> m_filter;
};

class TCPServerThreadWithGroup : public TCPServerThread {
 public:
  TCPServerThreadWithGroup();
  ~TCPServerThreadWithGroup() override;

  void Stop() override;
  int OnAccept(SocketObject* connection) override;
  virtual void SetMaxChildren(int32_t n) { m_maxChildren.store(n, std::memory_order_relaxed); }
  // At most n sessions of one peer address (0 or less: no bound of its own), so that one peer
  // cannot take every place; a connection beyond it is refused as when every place is taken.
  void SetMaxChildrenPerPeer(int32_t n) { m_maxPerPeer.store(n, std::memory_order_relaxed); }
  int32_t MaxChildrenPerPeer() const { return m_maxPerPeer.load(std::memory_order_relaxed); }
  // Running sessions whose peer is this address (network order).
  uint32_t ChildrenOf(uint32_t peerAddressNet) const;
  // Makes the session thread for one connection (null when none can be made).
  virtual TCPThreadObject* CreateSession() = 0;
  // Runs for a connection refused because every session place is taken (before it is closed).
  virtual void RejectBusy(SocketObject* connection) { (void)connection; }

  ThreadGroup* Children() const { return m_children.Get(); }
  int32_t MaxChildren() const { return m_maxChildren.load(std::memory_order_relaxed); }

 protected:
  // Makes the session for connection and starts it in the child group, the bounds left to the
  // caller: 0 taken over, -1 when no session was made or started.
  int StartSession(SocketObject* connection);

 private:
  // True when the peer already holds as many sessions as one peer may.
  bool PeerAtBound(uint32_t peerAddressNet) const;

  SmartRef<ThreadGroup> m_children;
  std::atomic<int32_t> m_maxChildren{0x7FFFFFFF};
  std::atomic<int32_t> m_maxPerPeer{0};
};
