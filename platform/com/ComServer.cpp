// ComServer: the module lock count, the shutdown monitor and the server loop of a local server.
#include "platform/com/ComServer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "Pause.h"
#include "TraceLog.h"
#include "platform/com/ComWire.h"

// ---------------------------------------------------------------------------------------------
// ComModule

ComModule::ComModule(uint32_t idleMs) : idleMs_(idleMs) {}

ComModule::~ComModule() { StopMonitor(); }

// The count is atomic and is changed by the server loop, the call threads and CloseLink.
int32_t ComModule::Lock() { return ++count_; }

int32_t ComModule::Unlock() {
  // Only the fall to zero wakes the monitor and marks activity; unlocks that leave a positive
  // count do not.
  int32_t n = --count_;
  if (n == 0) {
    activity_ = true;
    event_.Set();
  }
  return n;
}

void ComModule::StartMonitor(std::function<void()> quit, WaitFn wait) {
  // An earlier monitor is joined before the state it reads is replaced.
  StopMonitor();
  stop_ = false;
  quit_ = std::move(quit);
  wait_ = wait ? std::move(wait)
               : WaitFn([](AutoEvent& e, uint32_t ms) { return e.Wait(ms) == QV_WAIT_OBJECT_0; });
  thread_ = std::thread([this] { Monitor(); });
}

void ComModule::StopMonitor() {
  if (!thread_.joinable()) return;
  // stop_ is set before the event, so the monitor sees it on whichever wait wakes it.
  stop_ = true;
  event_.Set();
  thread_.join();
}

void ComModule::Monitor() {
  for (;;) {
    // Until the count falls to zero.
    wait_(event_, QV_INFINITE);
    if (stop_) return;
    // Idle time, started again by every unlock to zero that comes meanwhile.
    do {
      // With idleMs of 5000 and the count at zero, each new fall to zero within the 5000 ms
      // restarts the wait; 5000 ms without one ends the loop.
      activity_ = false;
    } while (wait_(event_, idleMs_) && !stop_);
    if (stop_) return;
    // An unlock to zero that came after the wait timed out, or a lock taken during the idle time,
    // sends the monitor back to waiting for the next fall to zero instead of quitting.
    if (activity_ || count_.load() != 0) continue;
    // quit_ runs at most once; the monitor returns right after it.
    if (quit_) quit_();
    return;
  }
}

// ---------------------------------------------------------------------------------------------
// The server loop

namespace {

class Server {
 public:
  Server(int fd, const std::vector<ComClassEntry>& classes, const ComServerOptions& options)
      : fd_(fd), classes_(classes), options_(options), module_(options.idleMs) {
    // used_ holds one flag per class entry; it records which single-use classes have made an
    // object.
    used_.resize(classes.size(), false);
  }

  int Run() {
    sigset_t stopSignals, saved;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // The stop signals are blocked before any thread starts; the monitor and call threads inherit
    // the mask, so SIGTERM and SIGINT reach only the signalfd.
    pthread_sigmask(SIG_BLOCK, &stopSignals, &saved);
    // The link must be a socket handed to us (checked before our own descriptors are made, which
    // could take its number when it is missing).
    int type = 0;
    socklen_t typeSize = sizeof type;
    bool haveLink = fd_ >= 0 && ::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &typeSize) == 0;
    int sigFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    quitFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (haveLink) {
      int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
      ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    } else {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Local server: no client link on descriptor %d", fd_);
      // With no link, replies are dropped and only the idle time can end the server.
      writeFd_ = -1;
    }

    // The link's own lock, dropped when the link ends; without a link at once, so that the
    // server ends after its idle time.
    module_.Lock();
    linkOpen_ = true;
    // Without a link, CloseLink drops the link's lock at once, so the count is zero and the
    // monitor's idle time starts.
    if (!haveLink) CloseLink();
    module_.StartMonitor(
        [this] {
          uint64_t one = 1;
          (void)!::write(quitFd_, &one, sizeof one);
        },
        options_.wait);

    bool running = true;
    while (running) {
      // A negative descriptor is ignored by poll, so once the link is closed only quitting and the
      // signals are watched.
      pollfd fds[3] = {{quitFd_, POLLIN, 0}, {sigFd, POLLIN, 0}, {-1, POLLIN, 0}};
      if (linkOpen_) fds[2].fd = fd_;
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The quit event is checked before the signals and the link, so an idle quit ends the loop
      // without reading any more frames.
      if (fds[0].revents & POLLIN) break;
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info;
        (void)!::read(sigFd, &info, sizeof info);
        TraceLog(TRACE_CORE, TRACE_INFO, "Local server: signal %u, ending",
                 info.ssi_signo);
        if (options_.onTerminate)
          options_.onTerminate();
        else
          WakeAllPauses();
        running = false;
        break;
      }
      if (fds[2].revents) ReadLink();
      // Finished call threads are joined after each round, so calls_ does not grow with every
      // call.
      ReapCalls(false);
    }

    CloseLink();
    // All call threads are joined, even unfinished ones; their replies are dropped because
    // writeFd_ is already -1.
    ReapCalls(true);
    // The monitor stops only after the call threads are gone, since their unlocks still reach the
    // module.
    module_.StopMonitor();
    if (sigFd >= 0) ::close(sigFd);
    ::close(quitFd_);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return 0;
  }

 private:
  struct CallThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void ReadLink() {
    uint8_t buffer[16384];
    for (;;) {
      // The link is non-blocking, so every read stops at EAGAIN once all pending bytes have been
      // appended.
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        assembler_.Append(buffer, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // End of file or a failed link: serve what arrived complete, then let go of everything.
      DrainFrames();
      CloseLink();
      return;
    }
    DrainFrames();
  }

  void DrainFrames() {
    ComFrame frame;
    int r;
    // Next returns 1 for a complete frame, 0 when the data so far does not make one, and a
    // negative value for malformed data; a Serve that closes the link stops the loop.
    while (linkOpen_ && (r = assembler_.Next(frame)) != 0) {
      if (r < 0) {
        TraceLog(TRACE_CORE, TRACE_ERROR, "Local server: malformed frame, link closed");
        CloseLink();
        return;
      }
      Serve(frame);
    }
  }

  void Serve(ComFrame& f) {
    switch (f.kind) {
      case kComCreate:
        Create(f);
        break;
      case kComRelease: {
        SmartRef<ComObject> gone;
        {
          std::lock_guard<std::mutex> lock(lock_);
          auto it = objects_.find(f.handle);
          if (it != objects_.end()) {
            gone = std::move(it->second);
            objects_.erase(it);
          }
        }
        // The reply is sent before the object is destroyed.
        Reply(f.callId, gone ? S_OK : CO_E_OBJNOTCONNECTED, {});
        if (gone) {
          // The object is destroyed before the unlock, so the count reaches zero only after its
          // destructor has finished.
          gone.Reset();
          module_.Unlock();
        }
        break;
      }
      case kComCall:
        Call(f);
        break;
      default:
        CloseLink();  // a reply has no place on this side
    }
  }

  void Create(const ComFrame& f) {
    for (size_t i = 0; i < classes_.size(); ++i) {
      if (!SameGuid(classes_[i].clsid, f.clsid)) continue;
      // A single-use class makes one object per server; later creations are refused even after
      // that object is released.
      if (classes_[i].singleUse && used_[i]) {
        Reply(f.callId, CLASS_E_CLASSNOTAVAILABLE, {});
        return;
      }
      // A missing factory and a factory that returns null both answer E_OUTOFMEMORY.
      SmartRef<ComObject> object(classes_[i].create ? classes_[i].create() : nullptr);
      if (!object) {
        Reply(f.callId, E_OUTOFMEMORY, {});
        return;
      }
      // IUnknown is accepted for any object without asking Supports.
      if (!SameGuid(f.iid, IID_IUnknown) && !object->Supports(f.iid)) {
        Reply(f.callId, E_NOINTERFACE, {});
        return;
      }
      // The class counts as used only once an object was actually handed out.
      used_[i] = true;
      uint32_t handle;
      {
        std::lock_guard<std::mutex> lock(lock_);
        // Handles begin at 1, and 0 is what Attach refuses.
        handle = nextHandle_++;
        objects_.emplace(handle, std::move(object));
      }
      module_.Lock();
      Reply(f.callId, S_OK, {ComValue::UInt(handle)});
      return;
    }
    Reply(f.callId, REGDB_E_CLASSNOTREG, {});
  }

  void Call(ComFrame& f) {
    SmartRef<ComObject> object;
    {
      std::lock_guard<std::mutex> lock(lock_);
      auto it = objects_.find(f.handle);
      if (it != objects_.end()) object = it->second;
    }
    if (!object) {
      Reply(f.callId, CO_E_OBJNOTCONNECTED, {});
      return;
    }
    if (!SameGuid(f.iid, IID_IUnknown) && !object->Supports(f.iid)) {
      Reply(f.callId, E_NOINTERFACE, {});
      return;
    }
    module_.Lock();  // a call in progress keeps the server
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The request and a reference to the object move into the thread, so a concurrent release of
    // the handle cannot destroy the object mid-call.
    calls_.push_back({std::thread([this, object = std::move(object), f = std::move(f), done]() mutable {
                        ComOuts outs(f.outCount);
                        HRESULT hr;
                        try {
                          hr = object->Invoke(f.iid, f.dispId, f.args, outs);
                        } catch (...) {
                          TraceLog(TRACE_CORE, TRACE_ERROR, "Object call failed with an exception");
                          hr = E_FAIL;
                        }
                        // The thread's reference is dropped before the reply, so when the reply is
                        // sent it no longer keeps the object alive.
                        object.Reset();
                        Reply(f.callId, hr, std::move(outs.Slots()));
                        // The unlock comes after the reply and the done flag after the unlock, so
                        // ReapCalls joins only a thread that has finished its work.
                        module_.Unlock();
                        *done = true;
                      }),
                      done});
  }

  void Reply(uint32_t callId, HRESULT hr, std::vector<std::optional<ComValue>> outs) {
    // Reply is called from the loop thread and from call threads; writeLock_ keeps each reply's
    // bytes together on the socket.
    const std::vector<uint8_t> bytes = EncodeComReply(callId, hr, std::move(outs));
    std::lock_guard<std::mutex> lock(writeLock_);
    // After CloseLink, writeFd_ is -1, so a reply from a call still running is dropped.
    if (writeFd_ >= 0) ComWriteAll(writeFd_, bytes);
  }

  // Ends the link: no more frames are read or written, and every object is released.
  void CloseLink() {
    if (!linkOpen_) return;
    linkOpen_ = false;
    {
      std::lock_guard<std::mutex> lock(writeLock_);
      if (writeFd_ >= 0) ::shutdown(writeFd_, SHUT_RDWR);
      writeFd_ = -1;
    }
    std::map<uint32_t, SmartRef<ComObject>> objects;
    {
      std::lock_guard<std::mutex> lock(lock_);
      // The map is swapped out under the lock and cleared outside it, so object destructors run
      // without lock_ held.
      objects.swap(objects_);
    }
    size_t count = objects.size();
    objects.clear();
    // One unlock per object released, plus one for the link below; for example, two live objects
    // and the link lock take the count from 3 to 0.
    for (size_t i = 0; i < count; ++i) module_.Unlock();
    module_.Unlock();  // the link's own lock
  }

  void ReapCalls(bool all) {
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (all || *it->done) {
        // With all set, the join waits for calls that are still running.
        it->thread.join();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const int fd_;
  // fd_ is declared first, so writeFd_ starts as the link's descriptor.
  int writeFd_ = fd_;
  int quitFd_ = -1;
  const std::vector<ComClassEntry>& classes_;
  const ComServerOptions& options_;
  ComModule module_;
  std::vector<bool> used_;
  bool linkOpen_ = false;
  ComFrameAssembler assembler_;
  std::mutex lock_;       // objects_
  std::mutex writeLock_;  // one reply at a time on the link
  std::map<uint32_t, SmartRef<ComObject>> objects_;
  uint32_t nextHandle_ = 1;
  std::vector<CallThread> calls_;
};

}  // namespace

int RunComServer(int linkFd, const std::vector<ComClassEntry>& classes,
                 const ComServerOptions& options) {
  // The server keeps references to classes and options, which only need to last as long as this
  // call.
  Server server(linkFd, classes, options);
  return server.Run();
}
