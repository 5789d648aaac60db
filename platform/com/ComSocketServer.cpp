// ComSocketServer: the accept loop, the peer check and one serving thread per link.
#include "platform/com/ComSocketServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "TraceLog.h"
#include "platform/com/ComWire.h"
#include "platform/com/ControlLink.h"

namespace {

class Link;
// Call sets this around each Invoke so that ComCallerPeer and ComExportObject, called from inside
// a member, find the link serving that call. It is thread_local because each link serves on its
// own thread, so calls running at once on different links each see their own link.
thread_local Link* currentLink = nullptr;

// One client connection: its objects and the thread that serves its frames.
class Link {
 public:
  // The class table is held by reference, so it must outlive the link. Impl's own table does,
  // because Stop and the destructor clear every link before Impl goes.
  Link(int fd, const std::vector<ComClassEntry>& classes, const ComPeer& peer)
      : fd_(fd), classes_(classes), peer_(peer) {}
  const ComPeer& Peer() const { return peer_; }
  // Joining before close means the serving thread never reads a closed descriptor. The join
  // returns only once Serve ends, that is, after Shut or after the stream ended.
  ~Link() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  // The thread captures this, so the Link must not move afterwards. Links live behind unique_ptr,
  // so moving the pointer into the list keeps the address.
  void Start() { thread_ = std::thread([this] { Serve(); }); }
  // Ends the link: the thread sees the end of the stream after the call in progress.
  void Shut() { ::shutdown(fd_, SHUT_RDWR); }
  // done_ is Serve's last step, so a Done link can be destroyed with a join that returns at once.
  bool Done() const { return done_.load(); }

  // Runs inside Invoke on the serving thread, so objects_ needs no lock. AddRef gives the link its
  // own reference, which a release frame or the end of the link gives up. Handles start at 1, so 0
  // is left free to mean no object.
  uint32_t Export(ComObject* object) {
    if (!object) return 0;
    object->AddRef();
    uint32_t handle = nextHandle_++;
    objects_.emplace(handle, SmartRef<ComObject>(object));
    return handle;
  }

 private:
  // Reads chunks into the assembler and dispatches whole frames in arrival order, so one link's
  // calls never overlap. EINTR retries the read, while end of stream or a read error ends the
  // loop. A malformed frame or a failed dispatch ends the link.
  void Serve() {
    ComFrameAssembler assembler;
    uint8_t buffer[16384];
    bool open = true;
    while (open) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      assembler.Append(buffer, size_t(n));
      ComFrame frame;
      int r;
      // Drains every complete frame before reading again, because one read may hold several frames
      // or only part of one.
      while (open && (r = assembler.Next(frame)) != 0) {
        if (r < 0) {
          TraceLog(TRACE_CORE, TRACE_ERROR, "Control socket: malformed frame, link closed");
          open = false;
          break;
        }
        open = Dispatch(frame);
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
    // The objects are released on the serving thread after shutdown, and done_ is set only
    // afterwards, so Done means nothing on this link runs any more.
    objects_.clear();
    done_ = true;
  }

  // false when the link must end.
  bool Dispatch(ComFrame& f) {
    switch (f.kind) {
      case kComCreate:
        return Create(f);
      case kComRelease: {
        // An unknown or already released handle gets CO_E_OBJNOTCONNECTED, but the link stays
        // open.
        bool known = objects_.erase(f.handle) > 0;
        return Reply(f.callId, known ? S_OK : CO_E_OBJNOTCONNECTED, {});
      }
      case kComCall:
        return Call(f);
      default:
        return false;  // a reply has no place on this side
    }
  }

  // Uses the first entry whose clsid matches. A null factory or null object answers E_OUTOFMEMORY.
  // An object lacking the iid answers E_NOINTERFACE and is dropped as the SmartRef leaves scope.
  // Without a match, the answer is REGDB_E_CLASSNOTREG.
  bool Create(const ComFrame& f) {
    for (const ComClassEntry& entry : classes_) {
      if (!SameGuid(entry.clsid, f.clsid)) continue;
      SmartRef<ComObject> object(entry.create ? entry.create() : nullptr);
      if (!object) return Reply(f.callId, E_OUTOFMEMORY, {});
      if (!SameGuid(f.iid, IID_IUnknown) && !object->Supports(f.iid))
        return Reply(f.callId, E_NOINTERFACE, {});
      // Shares the counter with Export, so handles stay unique on the link. For example, the first
      // Create gets 1 and an object exported during its call gets 2.
      uint32_t handle = nextHandle_++;
      objects_.emplace(handle, std::move(object));
      return Reply(f.callId, S_OK, {ComValue::UInt(handle)});
    }
    return Reply(f.callId, REGDB_E_CLASSNOTREG, {});
  }

  bool Call(const ComFrame& f) {
    auto it = objects_.find(f.handle);
    if (it == objects_.end()) return Reply(f.callId, CO_E_OBJNOTCONNECTED, {});
    // The copy keeps a reference of its own for the whole call, independent of the map entry.
    SmartRef<ComObject> object = it->second;
    if (!SameGuid(f.iid, IID_IUnknown) && !object->Supports(f.iid))
      return Reply(f.callId, E_NOINTERFACE, {});
    // Sized to the client's count, so Set on any other slot is ignored. Slots left unwritten
    // travel back as unwritten.
    ComOuts outs(f.outCount);
    HRESULT hr;
    currentLink = this;
    try {
      hr = object->Invoke(f.iid, f.dispId, f.args, outs);
    } catch (const std::exception& e) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Control socket: member %d failed: %s", f.dispId, e.what());
      hr = E_FAIL;
    }
    currentLink = nullptr;
    return Reply(f.callId, hr, std::move(outs.Slots()));
  }

  // Returns false when the write fails, which ends Serve.
  bool Reply(uint32_t callId, HRESULT hr, std::vector<std::optional<ComValue>> outs) {
    return ComWriteAll(fd_, EncodeComReply(callId, hr, std::move(outs))) == 0;
  }

  const int fd_;
  const std::vector<ComClassEntry>& classes_;
  const ComPeer peer_;
  std::map<uint32_t, SmartRef<ComObject>> objects_;  // the serving thread's alone
  uint32_t nextHandle_ = 1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// How long the probe of a socket already there waits for a place in its listener's queue.
constexpr uint32_t kProbeWaitMs = 1000;

// Whether something still listens on the socket file at path: it takes the connection, or its queue
// stays full (a server that is stopped or busy is no socket left behind).
bool SocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Start has already checked that the path is shorter than sun_path, so the copy fits and the
  // zeroed struct keeps a terminating NUL.
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // EAGAIN or EWOULDBLOCK means a listener exists but its queue stayed full, which counts as
  // answering. Any other failure, such as a refused connection on a file with no listener, marks
  // the socket as stale.
  const bool answers = ConnectLocalWithin(fd, addr, kProbeWaitMs) == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
  ::close(fd);
  return answers;
}

}  // namespace

class ComSocketServer::Impl {
 public:
  Impl(std::vector<ComClassEntry> classes, PeerCheck check)
      : classes_(std::move(classes)), check_(std::move(check)) {}

  // Calls Stop first, so a restart drops the old socket and links. The order is stale check, bind,
  // group, mode, listen, then the acceptor thread. It returns an errno value on failure.
  int Start(const std::string& path, mode_t mode, gid_t group) {
    Stop();
    sockaddr_un addr{};
    // The path must leave room for the terminating NUL, so a path exactly sizeof sun_path long is
    // refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    struct stat st;
    // lstat checks the path itself and does not follow it, so a symlink there is no socket and
    // gets EADDRINUSE.
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || SocketAnswers(path)) return EADDRINUSE;
      ::unlink(path.c_str());
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int error = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      error = errno;
    } else {
      // bound_ is set before chown and chmod, so their failure path removes the file that bind
      // created.
      bound_ = true;
      path_ = path;
      // Peers that connect before the mode is set are still checked one by one.
      if ((group != static_cast<gid_t>(-1) && ::chown(path.c_str(), static_cast<uid_t>(-1), group) != 0) ||
          ::chmod(path.c_str(), mode) != 0 || ::listen(fd, 64) != 0)
        error = errno;
    }
    if (error != 0) {
      ::close(fd);
      if (bound_) ::unlink(path.c_str());
      bound_ = false;
      return error;
    }
    listenFd_ = fd;
    // The eventfd lets Stop wake the acceptor's poll.
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    acceptor_ = std::thread([this] { Accept(); });
    return 0;
  }

  // Joins the acceptor first so no link is added afterwards, then closes the descriptors, shuts
  // every link and destroys them. Destruction joins each thread after its current call. It unlinks
  // the socket file last. Every step checks state, so a repeated call does nothing.
  void Stop() {
    if (acceptor_.joinable()) {
      uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
      acceptor_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
    listenFd_ = stopFd_ = -1;
    std::list<std::unique_ptr<Link>> links;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // Swapping under the lock lets the joins run without holding lock_.
      links.swap(links_);
    }
    for (auto& link : links) link->Shut();
    links.clear();  // each joins its thread
    if (bound_) ::unlink(path_.c_str());
    bound_ = false;
  }

  unsigned Refused() const { return refused_.load(); }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // A stop request wins even when a connection is also pending.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ucred cred{};
      socklen_t size = sizeof cred;
      // SO_PEERCRED reports the credentials the peer had when it connected. A failed getsockopt
      // counts as a refusal.
      bool allowed = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 &&
                     check_(ComPeer{cred.pid, cred.uid, cred.gid});
      if (!allowed) {
        ++refused_;
        TraceLog(TRACE_CORE, TRACE_ERROR, "Control socket: peer uid %u pid %d refused",
                 static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
        ::close(fd);
        continue;
      }
      auto link = std::make_unique<Link>(fd, classes_, ComPeer{cred.pid, cred.uid, cred.gid});
      link->Start();
      std::lock_guard<std::mutex> lock(lock_);
      // Links that have ended go now.
      links_.remove_if([](const std::unique_ptr<Link>& l) { return l->Done(); });
      links_.push_back(std::move(link));
    }
  }

  const std::vector<ComClassEntry> classes_;
  const PeerCheck check_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  bool bound_ = false;
  std::string path_;
  std::thread acceptor_;
  std::mutex lock_;
  std::list<std::unique_ptr<Link>> links_;
  std::atomic<unsigned> refused_{0};
};

ComSocketServer::ComSocketServer(std::vector<ComClassEntry> classes, PeerCheck check)
    : impl_(std::make_unique<Impl>(std::move(classes), std::move(check))) {}

// Stop clears every link before Impl and its class table are destroyed.
ComSocketServer::~ComSocketServer() { Stop(); }

int ComSocketServer::Start(const std::string& path, mode_t mode, gid_t group) {
  return impl_->Start(path, mode, group);
}

void ComSocketServer::Stop() { impl_->Stop(); }

unsigned ComSocketServer::RefusedCount() const { return impl_->Refused(); }

bool ComCallerPeer(ComPeer* peer) {
  // Outside a call the peer is left untouched.
  if (!currentLink) return false;
  *peer = currentLink->Peer();
  return true;
}

uint32_t ComExportObject(ComObject* object) {
  return currentLink ? currentLink->Export(object) : 0;
}
