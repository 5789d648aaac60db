// Control: IControl's members over the site controller, and the relay to a site's engine.
#include "Pindrel/Control.h"

#include <atomic>

#include "AccountHelperApi.h"
#include "Pindrel/LoaderIdentity.h"
#include "Pindrel/SiteCtrl.h"
#include "platform/com/ComSocketServer.h"
#include "platform/com/EngineComIdentity.h"
#include "platform/com/ServerSiteProxy.h"

namespace pindrel {
namespace {

// The standard HRESULT value for access denied, defined locally.
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);

// A running site's engine object as the automation interface hands it out.
class SiteObjectRelay : public ComObject {
 public:
  // The shared_ptr keeps the engine object alive for as long as this relay exists.
  explicit SiteObjectRelay(std::shared_ptr<SiteEngine> engine) : engine_(std::move(engine)) {}

  // The relay answers to IServerSite alone.
  bool Supports(std::string_view iid) const override {
    return SameGuid(iid, OstrelCom::IID_IServerSite);
  }
  HRESULT Invoke(std::string_view, int32_t dispId, const ComArgs& in, ComOuts& out) override {
    // The loader alone starts and stops its sites: a site stopped behind its back would still
    // read as running.
    if (dispId == kDispRunService || dispId == kDispStopService) return E_ACCESSDENIED;
    // Every other member goes to the engine unchanged, with its arguments and outputs.
    return engine_->Invoke(dispId, in, out);
  }

 private:
  std::shared_ptr<SiteEngine> engine_;
};

class Control : public ComObject {
 public:
  bool Supports(std::string_view iid) const override { return SameGuid(iid, IID_IControl); }

  HRESULT Invoke(std::string_view, int32_t dispId, const ComArgs& in, ComOuts& out) override {
    switch (dispId) {
      case kDispOnStartPage: {
        if (in.size() != 1) return DISP_E_BADPARAMCOUNT;
        // The single argument must be a non-null object. Even a valid call then ends in
        // E_NOINTERFACE.
        if (in[0].type != ComType::Object || in[0].number == 0) return E_POINTER;
        // No scripting host's page context exists on this platform.
        return E_NOINTERFACE;
      }
      case kDispOnEndPage:
        pageStarted_ = false;
        // The flag is cleared before the argument check, so it is cleared even when that check
        // fails.
        return CheckComArgs(in, {});
      case kDispInit:
        return CheckComArgs(in, {});
      case kDispStop:
        if (HRESULT hr = CheckComArgs(in, {}); Failed(hr)) return hr;
        // Stops the site controller and answers S_OK; the only failure is for bad arguments.
        StopSiteController();
        return S_OK;
      case kDispGetSiteList:
        return GetSiteList(in, out);
      case kDispUpdateSite:
        return UpdateSite(in, out);
      case kDispGetSiteObject:
        return GetSiteObject(in, out);
      case kDispRemoveSite:
        return ByName(in, out, &SiteCtrl::RemoveSite);
      case kDispStartSite:
        return ByName(in, out, &SiteCtrl::StartSiteByName);
      case kDispStopSite:
        return ByName(in, out, &SiteCtrl::StopSiteByName);
      case kDispVersionInformation:
        if (HRESULT hr = CheckComArgs(in, {}); Failed(hr)) return hr;
        if (!out.Present(0)) return E_POINTER;
        out.Set(0, ComValue::Str(kVersionInformation));
        return S_OK;
      case kDispVersionNumber:
        if (HRESULT hr = CheckComArgs(in, {}); Failed(hr)) return hr;
        if (!out.Present(0)) return E_POINTER;
        // Sets the account helper flag bit on top of the version number when WinIsUserAdmin is
        // set.
        out.Set(0, ComValue::UInt(kVersionNumber |
                                  (AccountHelperApi.WinIsUserAdmin ? kVersionAccountHelperFlag : 0)));
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 private:
  static HRESULT GetSiteList(const ComArgs& in, ComOuts& out) {
    if (HRESULT hr = CheckComArgs(in, {}); Failed(hr)) return hr;
    if (!out.Present(0)) return E_POINTER;
    SmartRef<SiteCtrl> ctrl = CurrentSiteController();
    std::vector<uint8_t> list = ctrl ? ctrl->GetSiteList() : std::vector<uint8_t>();
    // With no controller, or no sites, the output is an empty value, not a zero-length blob.
    out.Set(0, list.empty() ? ComValue{} : ComValue::Blob(std::string(list.begin(), list.end())));
    return S_OK;
  }

  static HRESULT UpdateSite(const ComArgs& in, ComOuts& out) {
    if (HRESULT hr = CheckComArgs(in, {ComType::Bytes}); Failed(hr)) return hr;
    if (!out.Present(0)) return E_POINTER;
    const std::string& bytes = in[0].text;
    SiteRecord record;
    // -6 stands when the record does not decode, when its key name is too long, or when there is
    // no controller.
    int result = -6;
    if (DecodeSiteRecord(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), record)) {
      // An empty key name is derived from the domain: domain "example.com" gives "vh" followed by
      // "example.com".
      if (record.keyName.empty()) record.keyName = "vh" + record.domainName;
      // A domain too long to follow "vh" in the key name field is refused, not cut.
      SmartRef<SiteCtrl> ctrl = CurrentSiteController();
      // A caller on the control socket is held to the mail path rule of its user.
      ComPeer peer;
      std::optional<uid_t> caller;
      // caller stays empty when the peer cannot be read, and UpdateSite gets nullopt.
      if (ComCallerPeer(&peer)) caller = peer.uid;
      if (record.keyName.size() <= kSiteTextMax && ctrl) result = ctrl->UpdateSite(record, caller);
    }
    // The COM call itself succeeds whenever its arguments do; the outcome travels in the integer.
    out.Set(0, ComValue::Int(result));
    return S_OK;
  }

  static HRESULT GetSiteObject(const ComArgs& in, ComOuts& out) {
    if (HRESULT hr = CheckComArgs(in, {ComType::Text}); Failed(hr)) return hr;
    if (!out.Present(0)) return E_POINTER;
    std::shared_ptr<SiteEngine> engine;
    SmartRef<SiteCtrl> ctrl = CurrentSiteController();
    if (ctrl) ctrl->GetSiteObject(in[0].text, &engine);
    // An unknown site, or a missing controller, gives an empty value with S_OK rather than an
    // error.
    if (!engine) {
      out.Set(0, ComValue{});
      return S_OK;
    }
    SmartRef<SiteObjectRelay> relay(new SiteObjectRelay(std::move(engine)));
    uint32_t handle = ComExportObject(relay.Get());
    // A handle of 0 from ComExportObject is answered as an empty value.
    out.Set(0, handle ? ComValue::Handle(handle) : ComValue{});
    return S_OK;
  }

  static HRESULT ByName(const ComArgs& in, ComOuts& out, int (SiteCtrl::*op)(const std::string&)) {
    if (HRESULT hr = CheckComArgs(in, {ComType::Text}); Failed(hr)) return hr;
    if (!out.Present(0)) return E_POINTER;
    SmartRef<SiteCtrl> ctrl = CurrentSiteController();
    // Without a controller the answer is -1, the same code SiteResultText reads as an unknown
    // site.
    out.Set(0, ComValue::Int(ctrl ? (ctrl.Get()->*op)(in[0].text) : -1));
    return S_OK;
  }

  std::atomic<bool> pageStarted_{false};
};

}  // namespace

std::vector<ComClassEntry> ControlClasses() {
  // One object serves every client.
  static SmartRef<Control> instance(new Control);
  ComClassEntry entry;
  entry.clsid = CLSID_Control;
  // Not single-use: every client is served by the same entry.
  entry.singleUse = false;
  entry.create = [] {
    // Each create hands out one more reference to the same object, so a client's release never
    // frees the shared instance.
    instance->AddRef();
    return static_cast<ComObject*>(instance.Get());
  };
  return {entry};
}

}  // namespace pindrel
