// TCP thread classes: socket ownership of a thread, the listener's accept loop with its admission
// check and resource back-off, and the session-per-connection listener.
#include "TCPThreads.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "Pause.h"
#include "TraceLog.h"

// ---------------------------------------------------------------------------------------------
// TCPThreadObject

TCPThreadObject::TCPThreadObject() : m_socket(new SocketObject()) {}

TCPThreadObject::~TCPThreadObject() = default;

void TCPThreadObject::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_socketLock);
    if (m_socket) m_socket->Disconnect();
  }
  ThreadObject::Stop();
}

void TCPThreadObject::ReplaceSocket(SmartRef<SocketObject> socket) {
  SmartRef<SocketObject> old;
  {
    std::lock_guard<std::mutex> lock(m_socketLock);
    old = std::move(m_socket);
    m_socket = std::move(socket);
  }
  if (old) old->Close();
}

void TCPThreadObject::SetSocket(SocketObject* connection) {
  if (connection) connection->AddRef();
  m_peerAddressNet.store(connection ? connection->PeerAddressNet() : 0, std::memory_order_relaxed);
  ReplaceSocket(SmartRef<SocketObject>(connection));
}

// ---------------------------------------------------------------------------------------------
// TCPClientThread

void TCPClientThread::Shutdown() {
  if (SocketObject* s = Socket()) s->Close();
  ThreadObject::Shutdown();
}

// ---------------------------------------------------------------------------------------------
// TCPServerThread

SocketServer* TCPServerThread::Server() const { return dynamic_cast<SocketServer*>(Socket()); }

void TCPServerThread::SetAddress(uint32_t addressHostOrder, uint16_t port) {
  m_address = addressHostOrder;
  m_port = port;
}

void TCPServerThread::SetAcceptFilter(std::shared_ptr<AdmissionCheck> filter) {
  std::lock_guard<std::mutex> lock(m_filterLock);
  m_filter = std::move(filter);
}

std::shared_ptr<AdmissionCheck> TCPServerThread::AcceptFilter() const {
  std::lock_guard<std::mutex> lock(m_filterLock);
  return m_filter;
}

int TCPServerThread::Listen(ThreadGroup* group) {
  if (m_port == 0 || m_port == 0xFFFF) return -1;
  SocketServer* server = new SocketServer();
  ReplaceSocket(SmartRef<SocketObject>(server));
  // A failed listen leaves the server socket in place, so that its error can be read.
  if (server->Listen(m_port, m_address) != 0) return -1;
  if (!Start(group)) {
    server->Close();
    return -1;
  }
  return 0;
}

uint32_t TCPServerThread::LocalAddress() {
  SocketServer* server = Server();
  if (!server || server->LocalAddress() == SocketObject::kUnknownAddress) return 0;
  uint32_t address = server->LocalAddressNet();
  if (address == 0) address = htonl(INADDR_LOOPBACK);
  return address;
}

int TCPServerThread::OnAccept(SocketObject* connection) {
  (void)connection;
  return 0;
}

bool TCPServerThread::IsShuttingDown() { return ServerStopping.load(std::memory_order_acquire); }

void TCPServerThread::Stop() { TCPThreadObject::Stop(); }

void TCPServerThread::BackOffAfterAcceptFailure(uint32_t failures) {
  // 10 ms doubling up to one second while the process is out of descriptors or buffers.
  uint32_t ms = 10u << std::min<uint32_t>(failures > 0 ? failures - 1 : 0, 7);
  SystemPause(std::min<uint32_t>(ms, 1000));
}

void TCPServerThread::run() {
  // Hold the listening socket for the whole loop, whatever SetSocket does meanwhile.
  SmartRef<SocketServer> server = SmartRef<SocketServer>::Share(Server());
  if (OnAcceptLoopStart() != 0 || !server || !server->IsOpen()) return;
  // Each peer is checked against the filter in force when it arrives, also when the filter was
  // replaced while the loop waited in accept.
  struct CurrentFilter : AdmissionCheck {
    explicit CurrentFilter(const TCPServerThread& owner) : listener(owner) {}
    bool Check(uint32_t peer) override {
      std::shared_ptr<AdmissionCheck> filter = listener.AcceptFilter();
      return !filter || filter->Check(peer);
    }
    const TCPServerThread& listener;
  } currentFilter(*this);
  uint32_t resourceFailures = 0;
  while (!IsShuttingDown()) {
    if (SocketObject* connection = server->Accept(&currentFilter)) {
      resourceFailures = 0;
      if (OnAccept(connection) != 0) connection->Close();
      connection->Release();
      continue;
    }
    const int error = server->LastError();
    if (error == WSAEINTR || error == WSAENOTSOCK || error == WSAEBADF || !server->IsOpen()) break;
    if (error == WSAEMFILE || error == WSAENOBUFS) {
      TraceLog(TRACE_CORE, TRACE_WARNING, "Accept failed, error = %d", error);
      BackOffAfterAcceptFailure(++resourceFailures);
      if (IsStopping()) break;
    } else {
      resourceFailures = 0;
    }
  }
  OnAcceptLoopEnd();
  // The port is given back as soon as the loop ends (Disconnect is the form that is safe while
  // other threads read the listener's address).
  server->Disconnect();
}

// ---------------------------------------------------------------------------------------------
// TCPServerThreadWithGroup

TCPServerThreadWithGroup::TCPServerThreadWithGroup() : m_children(new ThreadGroup()) {}

TCPServerThreadWithGroup::~TCPServerThreadWithGroup() = default;

void TCPServerThreadWithGroup::Stop() {
  m_children->StopAll();
  TCPServerThread::Stop();
}

uint32_t TCPServerThreadWithGroup::ChildrenOf(uint32_t peerAddressNet) const {
  uint32_t count = 0;
  m_children->Lock();
  for (ThreadGroup::Iterator it(*m_children); !it.AtEnd(); it.Next()) {
    const auto* session = dynamic_cast<const TCPThreadObject*>(it.Current());
    if (session && session->PeerAddressNet() == peerAddressNet) ++count;
  }
  m_children->Unlock();
  return count;
}

bool TCPServerThreadWithGroup::PeerAtBound(uint32_t peerAddressNet) const {
  const int32_t bound = MaxChildrenPerPeer();
  if (bound <= 0) return false;
  return ChildrenOf(peerAddressNet) >= static_cast<uint32_t>(bound);
}

int TCPServerThreadWithGroup::OnAccept(SocketObject* connection) {
  const uint32_t active = m_children->Count();
  TraceLog(TRACE_CORE, TRACE_DETAIL, "%d active childs", static_cast<int>(active));
  const int32_t maximum = MaxChildren();
  if (maximum > 0 && active < static_cast<uint32_t>(maximum) && !PeerAtBound(connection->PeerAddressNet()))
    return StartSession(connection);
  RejectBusy(connection);
  return -1;
}

int TCPServerThreadWithGroup::StartSession(SocketObject* connection) {
  TCPThreadObject* session = CreateSession();
  if (!session) return -1;
  session->SetSocket(connection);
  const bool started = static_cast<bool>(session->Start(m_children.Get()));
  session->Release();
  return started ? 0 : -1;
}
