// ControlClient: a client of the loader's IControl on its control socket, one typed call per
// member. quorvexctl and the tests use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Pindrel/SiteRecord.h"
#include "platform/com/ComClient.h"

namespace pindrel {

class ControlClient {
 public:
  // Connects to the loader (CO_E_SERVER_EXEC_FAILURE when no loader listens or it refuses us).
  HRESULT Connect(const std::string& socketPath);

  HRESULT Init();
  HRESULT Stop();
  // The sites; empty when there is none. E_FAIL when the list does not decode.
  HRESULT GetSiteList(std::vector<SiteRecord>* sites);
  HRESULT UpdateSite(const SiteRecord& record, int32_t* result);
  // The record's bytes as given (tests of malformed records).
  HRESULT UpdateSiteBytes(const std::string& bytes, int32_t* result);
  // *site is attached to the running site's engine object, or left without an object.
  HRESULT GetSiteObject(const std::string& domainName, ComProxy* site);
  HRESULT RemoveSite(const std::string& keyName, int32_t* result);
  HRESULT StartSite(const std::string& keyName, int32_t* result);
  HRESULT StopSite(const std::string& keyName, int32_t* result);
  HRESULT VersionInformation(std::string* text);
  HRESULT VersionNumber(uint32_t* number);

  ComProxy& Raw() { return proxy_; }

 private:
  HRESULT ByName(int32_t dispId, const std::string& name, int32_t* result);
  ComProxy proxy_;
};

// A site operation's result code in words, one text per code of that operation ("add", "update",
// "start", "stop", "remove"); a positive start result is a mask of missing listeners, said by the caller.
std::string SiteResultText(const std::string& operation, int32_t code);

}  // namespace pindrel
