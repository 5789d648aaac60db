// SiteEngine: the engine through the object RPC's ServerSiteProxy.
#include "Pindrel/SiteEngine.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/com/ServerSiteProxy.h"

namespace pindrel {
namespace {

// How our child process pid ended, waiting up to waitMs for it to end; the child is left unreaped.
EngineEnd PeekChildEnd(pid_t pid, int waitMs) {
  // The default end is Unknown; it is returned for a pid of 0 or less and whenever no ended child
  // can be read.
  EngineEnd end;
  if (pid <= 0) return end;
  // glibc 2.36 declares pidfd_open without C linkage: reached as a system call.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // The pidfd only lets the call sleep until the process ends or waitMs passes, restarting poll
  // after a signal; when the pidfd cannot be opened, the status is read at once without waiting.
  if (pidfd >= 0) {
    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, waitMs) < 0 && errno == EINTR) {
    }
    ::close(pidfd);
  }
  // info starts zeroed, so WNOHANG on a child that has not ended leaves si_pid 0 and the result
  // stays Unknown; WNOWAIT leaves the exit status for the engine's holder to collect.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0 || info.si_pid != pid)
    return end;
  end.number = info.si_status;
  // CLD_EXITED puts the exit status in si_status; CLD_KILLED and CLD_DUMPED put the signal there,
  // and CLD_DUMPED also sets coreDumped.
  end.kind = info.si_code == CLD_EXITED ? EngineEnd::Kind::Exited : EngineEnd::Kind::Signalled;
  end.coreDumped = info.si_code == CLD_DUMPED;
  return end;
}

class ComEngine : public SiteEngine {
 public:
  // The link-down callback is registered in the constructor, before Create runs.
  explicit ComEngine(std::function<void()> onGone) {
    proxy_.Raw().SetOnLinkDown(std::move(onGone));
  }
  HRESULT Create() { return proxy_.Create(); }

  HRESULT Version(int32_t* version) override { return proxy_.Version(version); }
  HRESULT RunService(const std::string& siteName, int32_t* retcode) override {
    return proxy_.RunService(siteName, retcode);
  }
  HRESULT StopService(int32_t* retcode) override { return proxy_.StopService(retcode); }
  HRESULT Invoke(int32_t dispId, const ComArgs& in, ComOuts& out) override {
    return proxy_.Raw().Invoke(dispId, in, out);
  }
  // This reports the RPC link, not the process: the link can close a moment before the process
  // ends, which is why WaitForEnd waits.
  bool Alive() override { return proxy_.Raw().IsLinkUp(); }
  pid_t ProcessId() override { return proxy_.EngineProcessId(); }
  EngineEnd WaitForEnd(int waitMs) override { return PeekChildEnd(ProcessId(), waitMs); }

 private:
  ServerSiteProxy proxy_;
};

}  // namespace

std::string EngineEndText(const EngineEnd& end) {
  switch (end.kind) {
    case EngineEnd::Kind::Exited:
      return "exited with status " + std::to_string(end.number);
    case EngineEnd::Kind::Signalled: {
      const char* name = ::strsignal(end.number);
      return "was killed by signal " + std::to_string(end.number) + " (" + (name ? name : "unknown") +
             (end.coreDumped ? ", core dumped)" : ")");
    }
    // Unknown leaves the switch and gets the closing text; the base WaitForEnd always gives this
    // kind.
    case EngineEnd::Kind::Unknown:
      break;
  }
  return "closed its link to the loader (how its process ended is not known)";
}

EngineFactory ComEngineFactory() {
  // A failed Create returns its HRESULT, drops the new engine and leaves *engine unchanged.
  return [](std::shared_ptr<SiteEngine>* engine, std::function<void()> onGone) -> HRESULT {
    auto made = std::make_shared<ComEngine>(std::move(onGone));
    HRESULT hr = made->Create();
    if (Failed(hr)) return hr;
    *engine = std::move(made);
    return S_OK;
  };
}

}  // namespace pindrel
