// comtestserver: a small local server for the object RPC's tests and for operators trying the
// link. It serves one single-use class, "Quorvex.TestSite", whose members exercise the link:
//   1 Version (out long)          0x3002
//   2 ProcessID (out long)        this process's id
//   3 Echo (any in arguments)     writes every in argument back into the out slot of its index
//   4 Wait (out long)             blocks until Open is called (or the server is told to end)
//   5 Open                        lets every Wait return
//   6 Login (text, out ULONG cookie, out ULONG result)
//                                 E_POINTER when either out slot is missing; else cookie = length
//                                 of the text, result 0
//   7 Partial (out long, out long) writes only the second slot
// "-RegServer"/"-UnregServer" (and the other registration switches) register or remove the class
// with this program's path. QV_COMTEST_IDLE_MS sets the idle time (tests).
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/com/ComRegistration.h"
#include "platform/com/ComServer.h"

namespace {

constexpr const char* kClsid = "{6C1F0E52-3B7A-4E0D-9A41-5D2C8B7E4F10}";
constexpr const char* kIid = "{0B3E9D27-81C4-4F6A-B5E2-7A9D1C3F6E84}";

std::mutex gateLock;
std::condition_variable gateChanged;
bool gateOpen = false;

void OpenGate() {
  std::lock_guard<std::mutex> lock(gateLock);
  gateOpen = true;
  gateChanged.notify_all();
}

class TestSite : public ComObject {
 public:
  bool Supports(std::string_view iid) const override { return SameGuid(iid, kIid); }

  HRESULT Invoke(std::string_view, int32_t dispId, const ComArgs& in, ComOuts& out) override {
    switch (dispId) {
      case 1:
        out.Set(0, ComValue::Int(0x3002));
        return S_OK;
      case 2:
        out.Set(0, ComValue::Int(static_cast<int32_t>(::getpid())));
        return S_OK;
      case 3:
        for (size_t i = 0; i < in.size(); ++i) out.Set(i, in[i]);
        return S_OK;
      case 4: {
        std::unique_lock<std::mutex> lock(gateLock);
        gateChanged.wait(lock, [] { return gateOpen; });
        out.Set(0, ComValue::Int(1));
        return S_OK;
      }
      case 5:
        OpenGate();
        return S_OK;
      case 6: {
        HRESULT hr = CheckComArgs(in, {ComType::Text});
        if (Failed(hr)) return hr;
        if (!out.Present(0) || !out.Present(1)) return E_POINTER;
        out.Set(0, ComValue::UInt(static_cast<uint32_t>(in[0].text.size())));
        out.Set(1, ComValue::UInt(0));
        return S_OK;
      }
      case 7:
        out.Set(1, ComValue::Int(7));
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }
};

ComServerInfo TestServerInfo() {
  return {"{9A4C2E71-5D3B-4C8F-8E16-2F7B0D9C5A33}", "Quorvex test server", "comtestserver",
          "{3D8B6F14-A2E9-4B57-9C03-E1F4A7B2D685}", "Quorvex Test Type Library",
          {{"TestSite Class", kClsid, "Quorvex.TestSite", "Quorvex.TestSite.1", kIid, "ITestSite"}}};
}

std::string ProgramPath() {
  char path[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return std::string(path, n > 0 ? size_t(n) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int code = 0;
  if (HandleServerSwitches(argc, argv, TestServerInfo(), ProgramPath(), &code)) return code;
  ComServerOptions options;
  if (const char* idle = std::getenv("QV_COMTEST_IDLE_MS"))
    options.idleMs = static_cast<uint32_t>(std::strtoul(idle, nullptr, 10));
  options.onTerminate = OpenGate;
  std::vector<ComClassEntry> classes{{kClsid, true, [] { return new TestSite; }}};
  return RunComServer(kComLinkFd, classes, options);
}
