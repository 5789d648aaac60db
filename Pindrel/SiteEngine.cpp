// SiteEngine: the engine through the object RPC's ServerSiteProxy.
#include "Pindrel/SiteEngine.h"

#include "platform/com/ServerSiteProxy.h"

namespace pindrel {
namespace {

class ComEngine : public SiteEngine {
 public:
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
  bool Alive() override { return proxy_.Raw().IsLinkUp(); }
  pid_t ProcessId() override { return proxy_.EngineProcessId(); }

 private:
  ServerSiteProxy proxy_;
};

}  // namespace

EngineFactory ComEngineFactory() {
  return [](std::shared_ptr<SiteEngine>* engine, std::function<void()> onGone) -> HRESULT {
    auto made = std::make_shared<ComEngine>(std::move(onGone));
    HRESULT hr = made->Create();
    if (Failed(hr)) return hr;
    *engine = std::move(made);
    return S_OK;
  };
}

}  // namespace pindrel
