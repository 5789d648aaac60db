// ComClient: starting a local server on a socket pair, the reply reader and the proxy.
#include "platform/com/ComClient.h"
#include "platform/com/ControlLink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ChildProcessRedirection.h"
#include "platform/com/ComRegistration.h"
#include "platform/com/ComServer.h"
#include "platform/com/ComWire.h"

namespace {

// The server process: no pipes of its own; its descriptors are handed over by PassDescriptor.
class ServerProcess : public ChildProcessRedirection {
 public:
  // Launching needs no pipes of its own: the child's standard input and output and its link all
  // come from the descriptors passed to it in Start.
  void CreatePipes() override {}
};

// Moves fd to the lowest free number at or above lowest, with close-on-exec set, and closes the
// original. A negative fd gives -1, and so does a failed fcntl, with the original already closed.
int CloseOnExecAbove(int fd, int lowest) {
  if (fd < 0) return -1;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  ::close(fd);
  return moved;
}

}  // namespace

// One link to one server process: the socket, the reader thread and the calls waiting for replies.
class ComClientLink {
 public:
  // onDown is copied here, when the proxy makes the link, so the callback the proxy holds at that
  // moment is the one this link runs when it goes down.
  explicit ComClientLink(std::function<void()> onDown = {}) : onDown_(std::move(onDown)) {}
  // Close shuts the socket down and joins the reader, so onDown_ has run before the link is gone.
  ~ComClientLink() { Close(); }

  // Connects to a server's local socket. S_OK or CO_E_SERVER_EXEC_FAILURE.
  HRESULT Connect(const std::string& socketPath) {
    sockaddr_un addr{};
    // The path must be shorter than sun_path, so the zero-filled addr still ends in a NUL.
    if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path)
      return CO_E_SERVER_EXEC_FAILURE;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return CO_E_SERVER_EXEC_FAILURE;
    // The connect waits for a place in the server's queue, and each request's send for room, no
    // longer than a call may take (EAGAIN when that time passed).
    if (ConnectLocalWithin(fd_, addr, callTimeoutMs_) != 0) {
      // Saved before close, which may change errno.
      connectErrno_ = errno;
      ::close(fd_);
      fd_ = -1;
      return CO_E_SERVER_EXEC_FAILURE;
    }
    // The reader starts only once the socket is connected; Transact relies on it to fill waiting_.
    reader_ = std::thread([this] { ReadReplies(); });
    return S_OK;
  }

  // callTimeoutMs_ is atomic because Transact reads it on the calling threads while the proxy may
  // set it.
  void SetCallTimeout(uint32_t ms) { callTimeoutMs_ = ms; }
  int ConnectErrno() const { return connectErrno_; }

  bool IsUp() {
    std::lock_guard<std::mutex> lock(lock_);
    return !broken_;
  }

  HRESULT Start(const std::string& serverPath) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return E_FAIL;
    fd_ = pair[0];
    // Our descriptors handed to the child must lie above the ones they become there.
    int childEnd = CloseOnExecAbove(pair[1], kComLinkFd + 1);
    int null = CloseOnExecAbove(::open("/dev/null", O_RDWR | O_CLOEXEC), kComLinkFd + 1);
    bool launched = false;
    if (childEnd >= 0 && null >= 0) {
      process_.PassDescriptor(null, 0);
      process_.PassDescriptor(null, 1);
      process_.PassDescriptor(childEnd, kComLinkFd);
      // A non-zero result from Launch counts as a started server.
      launched = process_.Launch(serverPath.c_str(), "-Embedding") != 0;
    }
    // The child holds its own copies by now, so the parent's copies of the child end and /dev/null
    // are closed whether or not the launch worked.
    if (childEnd >= 0) ::close(childEnd);
    if (null >= 0) ::close(null);
    if (!launched) {
      ::close(fd_);
      fd_ = -1;
      return CO_E_SERVER_EXEC_FAILURE;
    }
    reader_ = std::thread([this] { ReadReplies(); });
    return S_OK;
  }

  // Sends a request and waits for its reply. S_OK with the reply, or the failure of the link.
  HRESULT Transact(ComFrame& request, ComFrame& reply) {
    std::unique_lock<std::mutex> lock(lock_);
    if (broken_) return RPC_E_DISCONNECTED;
    // The call id is taken under lock_, so concurrent calls get distinct ids and their replies can
    // be told apart.
    request.callId = nextCall_++;
    std::vector<uint8_t> bytes;
    if (!EncodeComFrame(request, bytes)) return E_INVALIDARG;
    // The empty slot is made before the request is sent, so a reply that arrives before this
    // thread waits still finds its slot and is not taken for a stray frame.
    waiting_[request.callId];
    // lock_ is released for the write, so the reader can store replies and other calls can
    // proceed; writeLock_ alone keeps each frame's bytes together on the socket.
    lock.unlock();
    int written;
    {
      std::lock_guard<std::mutex> write(writeLock_);
      written = ComWriteAll(fd_, bytes);
    }
    lock.lock();
    // A failed write marks the link broken, so the wait below ends at once and the call answers
    // RPC_E_DISCONNECTED.
    if (written < 0) broken_ = true;
    const auto done = [&] { return broken_ || waiting_[request.callId].has_value(); };
    bool late = false;
    if (callTimeoutMs_ == 0)
      replies_.wait(lock, done);
    else
      late = !replies_.wait_for(lock, std::chrono::milliseconds(callTimeoutMs_), done);
    auto it = waiting_.find(request.callId);
    bool answered = it->second.has_value();
    if (answered) reply = std::move(*it->second);
    waiting_.erase(it);
    if (late) {
      // The call's outcome is unknown: the link is given up, so no late reply is taken for another.
      broken_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return RPC_E_TIMEOUT;
    }
    // A broken link that still delivered this call's reply answers S_OK.
    return answered ? S_OK : RPC_E_DISCONNECTED;
  }

  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    fd_ = -1;
  }

  pid_t ProcessId() const { return process_.ProcessId(); }

 private:
  void ReadReplies() {
    ComFrameAssembler assembler;
    uint8_t buffer[16384];
    for (;;) {
      // The read blocks until the server writes, closes, or Close or a timeout shuts the socket
      // down.
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      assembler.Append(buffer, size_t(n));
      ComFrame frame;
      int r;
      bool bad = false;
      while ((r = assembler.Next(frame)) == 1) {
        std::lock_guard<std::mutex> lock(lock_);
        auto it = waiting_.find(frame.callId);
        // A non-reply frame, a reply for an unknown id (a call that timed out or was never made)
        // or a second reply for the same id ends the link.
        if (frame.kind != kComReply || it == waiting_.end() || it->second.has_value()) {
          bad = true;
          break;
        }
        it->second = std::move(frame);
        // Each waiting call checks its own slot, so all waiters are woken.
        replies_.notify_all();
      }
      if (bad || r < 0) {
        ::shutdown(fd_, SHUT_RDWR);
        break;
      }
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      // broken_ is set and the waiters woken, so every pending and later Transact returns without
      // a reply.
      broken_ = true;
      replies_.notify_all();
    }
    if (onDown_) onDown_();
  }

  std::function<void()> onDown_;
  int fd_ = -1;
  ServerProcess process_;
  std::thread reader_;
  std::mutex writeLock_;
  std::mutex lock_;
  std::condition_variable replies_;
  std::atomic<uint32_t> callTimeoutMs_{0};
  int connectErrno_ = 0;
  std::map<uint32_t, std::optional<ComFrame>> waiting_;
  uint32_t nextCall_ = 1;
  bool broken_ = false;
};

ComProxy::ComProxy() = default;

ComProxy::~ComProxy() { Release(); }

HRESULT ComProxy::Create(const std::string& progId, const std::string& iid) {
  std::string clsid, path;
  // Any lookup failure, whatever the registry error, is reported as CO_E_CLASSSTRING.
  if (ComLookupProgId(progId, &clsid, &path) != 0) return CO_E_CLASSSTRING;
  return CreateFromServer(path, clsid, iid);
}

HRESULT ComProxy::CreateFromServer(const std::string& serverPath, const std::string& clsid,
                                   const std::string& iid) {
  // The object held so far is released first, so a proxy never holds two objects.
  Release();
  auto link = std::make_shared<ComClientLink>(onDown_);
  HRESULT hr = link->Start(serverPath);
  if (Failed(hr)) return hr;
  return CreateOnLink(std::move(link), clsid, iid);
}

HRESULT ComProxy::Connect(const std::string& socketPath, const std::string& clsid,
                          const std::string& iid) {
  Release();
  auto link = std::make_shared<ComClientLink>(onDown_);
  // The timeout is set before connecting because it also bounds the wait for a place in the
  // server's queue.
  link->SetCallTimeout(callTimeoutMs_);
  HRESULT hr = link->Connect(socketPath);
  // Copied whether or not the connect worked, so it is 0 after a success.
  connectErrno_ = link->ConnectErrno();
  if (Failed(hr)) return hr;
  return CreateOnLink(std::move(link), clsid, iid);
}

HRESULT ComProxy::Attach(const ComProxy& owner, uint32_t handle, const std::string& iid) {
  Release();
  if (!owner.link_ || handle == 0) return CO_E_OBJNOTCONNECTED;
  // The link is shared, so it stays open while any proxy attached to it lives; releasing this
  // proxy releases only its own handle.
  link_ = owner.link_;
  handle_ = handle;
  iid_ = iid;
  return S_OK;
}

HRESULT ComProxy::CreateOnLink(std::shared_ptr<ComClientLink> link, const std::string& clsid,
                               const std::string& iid) {
  HRESULT hr;
  ComFrame request, reply;
  request.kind = kComCreate;
  request.clsid = clsid;
  request.iid = iid;
  link->SetCallTimeout(callTimeoutMs_);
  hr = link->Transact(request, reply);
  // A link that dropped before the creation was answered means the server ended, reported as an
  // exec failure.
  if (hr == RPC_E_DISCONNECTED) return CO_E_SERVER_EXEC_FAILURE;
  if (Failed(hr)) return hr;
  if (Failed(reply.result)) return reply.result;
  // A successful creation must carry exactly one UInt32 out value, the object's handle.
  if (reply.outs.size() != 1 || !reply.outs[0] || reply.outs[0]->type != ComType::UInt32)
    return CO_E_SERVER_EXEC_FAILURE;
  handle_ = reply.outs[0]->number;
  iid_ = iid;
  // link_ is stored only on success; on any failure the link is dropped here and its destructor
  // closes it.
  link_ = std::move(link);
  return S_OK;
}

void ComProxy::SetCallTimeout(uint32_t ms) {
  callTimeoutMs_ = ms;
  if (link_) link_->SetCallTimeout(ms);
}

HRESULT ComProxy::Invoke(int32_t dispId, const ComArgs& in, ComOuts& out) {
  // The slots are cleared first, so a failed call leaves no values from an earlier call.
  for (auto& slot : out.Slots()) slot.reset();
  if (!link_) return CO_E_OBJNOTCONNECTED;
  ComFrame request, reply;
  request.kind = kComCall;
  request.handle = handle_;
  request.iid = iid_;
  request.dispId = dispId;
  request.args = in;
  // outCount tells the server how many slots to make for the member to fill.
  request.outCount = static_cast<uint32_t>(out.Count());
  HRESULT hr = link_->Transact(request, reply);
  if (Failed(hr)) return hr;
  // Only the slots we passed can come back.
  if (reply.outs.size() != out.Count()) return RPC_E_DISCONNECTED;
  for (size_t i = 0; i < reply.outs.size(); ++i)
    if (reply.outs[i]) out.Set(i, std::move(*reply.outs[i]));
  // The out values are filled even when the member's HRESULT reports a failure.
  return reply.result;
}

void ComProxy::Release() {
  if (!link_) return;
  ComFrame request, reply;
  request.kind = kComRelease;
  request.handle = handle_;
  // The result is ignored: the link is let go either way.
  link_->Transact(request, reply);
  // When this proxy held the last reference, the reset closes the link and joins its reader.
  link_.reset();
  handle_ = 0;
}

pid_t ComProxy::ServerProcessId() const { return link_ ? link_->ProcessId() : 0; }

bool ComProxy::IsLinkUp() const { return link_ && link_->IsUp(); }
