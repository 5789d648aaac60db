// fakeostrel: a stand-in engine for the loader's tests. It serves "Quorvex.ServerSite" like the
// engine (register it with -RegServer) and answers as its environment says:
//   QV_FAKE_ENGINE_VERSION   the Version answer (default 0x3002; decimal or 0x hexadecimal)
//   QV_FAKE_ENGINE_RESULT    RunService's result (default 0)
//   QV_FAKE_ENGINE_FAIL      site names (comma-separated) whose RunService answers -1
//   QV_FAKE_ENGINE_DELAY_MS  RunService waits this long first
//   QV_FAKE_ENGINE_CRASH     "version": the process ends inside Version; "run": inside RunService;
//                            "member": inside any other member (each with exit status 3)
//   QV_FAKE_ENGINE_LOG       a file that gets one line per event: "<pid> run <site>", "<pid> stop",
//                            "<pid> member <dispid>", "<pid> exit"
//   QV_ENGINE_IDLE_MS        the idle time before the process ends (as the engine)
// Members: 1 Version, 2 ProcessID, 3 RunService, 4 StopService (result 0); any other member is
// logged and answers S_OK with its first out slot set to its dispatch id.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/com/ComRegistration.h"
#include "platform/com/ComServer.h"
#include "platform/com/EngineComIdentity.h"
#include "SystemInfo.h"

namespace {

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  return std::strtol(text, nullptr, 0);
}

void Log(const std::string& line) {
  const char* path = std::getenv("QV_FAKE_ENGINE_LOG");
  if (!path || !*path) return;
  std::string text = std::to_string(::getpid()) + " " + line + "\n";
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

bool Crash(const char* where) {
  const char* crash = std::getenv("QV_FAKE_ENGINE_CRASH");
  return crash && std::strcmp(crash, where) == 0;
}

bool Listed(const char* variable, const std::string& site) {
  const char* list = std::getenv(variable);
  if (!list) return false;
  std::string all = std::string(",") + list + ",";
  return all.find("," + site + ",") != std::string::npos;
}

class FakeSite : public ComObject {
 public:
  bool Supports(std::string_view iid) const override {
    return SameGuid(iid, OstrelCom::IID_IServerSite);
  }
  HRESULT Invoke(std::string_view, int32_t dispId, const ComArgs& in, ComOuts& out) override {
    switch (dispId) {
      case 1:
        if (Crash("version")) ::_exit(3);
        out.Set(0, ComValue::Int(static_cast<int32_t>(EnvNumber("QV_FAKE_ENGINE_VERSION", 0x3002))));
        return S_OK;
      case 2:
        out.Set(0, ComValue::Int(::getpid()));
        return S_OK;
      case 3: {
        if (in.size() != 1 || in[0].type != ComType::Text) return DISP_E_TYPEMISMATCH;
        Log("run " + in[0].text);
        long delay = EnvNumber("QV_FAKE_ENGINE_DELAY_MS", 0);
        if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (Crash("run")) ::_exit(3);
        int32_t result = static_cast<int32_t>(EnvNumber("QV_FAKE_ENGINE_RESULT", 0));
        if (Listed("QV_FAKE_ENGINE_FAIL", in[0].text)) result = -1;
        out.Set(0, ComValue::Int(result));
        return S_OK;
      }
      case 4:
        Log("stop");
        out.Set(0, ComValue::Int(0));
        return S_OK;
      default:
        Log("member " + std::to_string(dispId));
        if (Crash("member")) ::_exit(3);
        out.Set(0, ComValue::Int(dispId));
        return S_OK;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  SystemInfo::Init();
  int code = 0;
  if (HandleServerSwitches(argc, argv, OstrelComServerInfo(), ModulePath, &code)) return code;
  ComClassEntry entry;
  entry.clsid = OstrelCom::CLSID_ServerSite;
  entry.create = [] { return static_cast<ComObject*>(new FakeSite); };
  ComServerOptions options;
  options.idleMs = static_cast<uint32_t>(EnvNumber("QV_ENGINE_IDLE_MS", kComIdleMs));
  RunComServer(kComLinkFd, {entry}, options);
  Log("exit");
  return 0;
}
