// ControlClient: typed IControl calls over the object RPC.
#include "Pindrel/ControlClient.h"

#include "Pindrel/LoaderIdentity.h"
#include "platform/com/EngineComIdentity.h"

namespace pindrel {

HRESULT ControlClient::Connect(const std::string& socketPath) {
  return proxy_.Connect(socketPath, CLSID_Control, IID_IControl);
}

HRESULT ControlClient::Init() { return proxy_.Invoke(kDispInit); }

HRESULT ControlClient::Stop() { return proxy_.Invoke(kDispStop); }

HRESULT ControlClient::GetSiteList(std::vector<SiteRecord>* sites) {
  // Cleared first, so a failed call leaves no old entries. A record that fails to decode mid-list
  // returns E_FAIL with the earlier records kept.
  sites->clear();
  ComOuts out(1);
  HRESULT hr = proxy_.Invoke(kDispGetSiteList, {}, out);
  // An empty reply from the server, which it sends when there are no sites, is not Bytes, so this
  // returns hr with an empty list.
  if (Failed(hr) || !out.Written(0) || out[0]->type != ComType::Bytes) return hr;
  const std::string& bytes = out[0]->text;
  const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0;
  // The blob is a run of encoded records; each decode reports its length. Records of 40 and 52
  // bytes move at from 0 to 40 to 92, which ends the loop.
  while (at < bytes.size()) {
    SiteRecord record;
    size_t used = 0;
    if (!DecodeSiteRecord(data + at, bytes.size() - at, record, &used)) return E_FAIL;
    sites->push_back(std::move(record));
    at += used;
  }
  return hr;
}

HRESULT ControlClient::UpdateSite(const SiteRecord& record, int32_t* result) {
  std::vector<uint8_t> bytes = EncodeSiteRecord(record);
  // Encodes with the same codec the server decodes with, then sends the bytes as they are.
  return UpdateSiteBytes(std::string(bytes.begin(), bytes.end()), result);
}

HRESULT ControlClient::UpdateSiteBytes(const std::string& bytes, int32_t* result) {
  ComOuts out(1);
  HRESULT hr = proxy_.Invoke(kDispUpdateSite, {ComValue::Blob(bytes)}, out);
  // *result is only written when the reply carried a value; otherwise it keeps what the caller put
  // there.
  if (out.Written(0)) *result = out[0]->AsInt();
  return hr;
}

HRESULT ControlClient::GetSiteObject(const std::string& domainName, ComProxy* site) {
  // The old site proxy is released first, so on any failure *site is left empty.
  site->Release();
  ComOuts out(1);
  HRESULT hr = proxy_.Invoke(kDispGetSiteObject, {ComValue::Str(domainName)}, out);
  if (Failed(hr) || !out.Written(0) || out[0]->type != ComType::Object) return hr;
  // The reply's number is the handle the server exported; it is attached over this same
  // connection.
  return site->Attach(proxy_, out[0]->number, OstrelCom::IID_IServerSite);
}

// Remove, start and stop share this path. Their codes are read with SiteResultText.
HRESULT ControlClient::ByName(int32_t dispId, const std::string& name, int32_t* result) {
  ComOuts out(1);
  HRESULT hr = proxy_.Invoke(dispId, {ComValue::Str(name)}, out);
  if (out.Written(0)) *result = out[0]->AsInt();
  return hr;
}

HRESULT ControlClient::RemoveSite(const std::string& keyName, int32_t* result) {
  return ByName(kDispRemoveSite, keyName, result);
}

HRESULT ControlClient::StartSite(const std::string& keyName, int32_t* result) {
  return ByName(kDispStartSite, keyName, result);
}

HRESULT ControlClient::StopSite(const std::string& keyName, int32_t* result) {
  return ByName(kDispStopSite, keyName, result);
}

HRESULT ControlClient::VersionInformation(std::string* text) {
  ComOuts out(1);
  HRESULT hr = proxy_.Invoke(kDispVersionInformation, {}, out);
  if (out.Written(0)) *text = out[0]->text;
  return hr;
}

HRESULT ControlClient::VersionNumber(uint32_t* number) {
  ComOuts out(1);
  HRESULT hr = proxy_.Invoke(kDispVersionNumber, {}, out);
  // The version number comes raw, with the account helper flag bit included when the server set
  // it.
  if (out.Written(0)) *number = out[0]->number;
  return hr;
}

std::string SiteResultText(const std::string& operation, int32_t code) {
  switch (code) {
    case 0:
      return "done";
    case -1:
      // -1 means "unknown site" for every operation but stop, where it means the engine refused.
      return operation == "stop" ? "the site's engine did not take the stop (see the loader's log)" : "unknown site";
    case -2:
      // -2 has one reading for remove and another for start.
      return operation == "remove" ? "the site is running: stop it first" : "the site is running already";
    case -3:
      return "the loader cannot open or write its registry root (it needs to run as root, or as the owner of "
             "QUORVEX_ROOT)";
    case -4:
      return "the engine cannot be started (is ostrel registered? run ostrel -RegServer as the loader's user)";
    case -5:
      return "the engine did not start the site: syslog says why and what to do (journalctl -t Quorvex, the line "
             "\"Quorvex site ... failed to start: ...\"; a refused database is put back from its backup, taken "
             "as the site's with qsite adopt-database, or left as it is for a fresh site by moving the mail "
             "folder away, as that line says)";
    case -6:
      return "the loader refused the record (SITE must be \"vh\" followed by a plain key name, with at least one "
             "address)";
    case -7:
      return "the site is not running";
    case -8:
      return "the mail path is refused: the administrators' group may only give a folder it could make itself";
    case -9:
      return "the loader refused the addresses: two listeners cannot share one port";
    default:
      // A positive code is only read as a registry error for remove; for any other operation it is
      // unexpected.
      if (code > 0 && operation == "remove") return "the registry refused to remove the site's key (error " +
                                                     std::to_string(code) + ")";
      return "unexpected result " + std::to_string(code);
  }
}

}  // namespace pindrel
