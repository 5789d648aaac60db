// LoaderIdentity: the loader's registration data (AppID, type library, the class Control with its
// interface IControl and ProgIDs), the dispatch ids of IControl, and where its control socket is.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/ComRegistration.h"

namespace pindrel {

constexpr const char* kServiceName = "Quorvex";
constexpr const char* kServiceDescription =
    "Internet e-mail server. Provides SMTP/POP3 services to this computer.";
constexpr const char* kAppId = "{03ADD308-51B1-43FA-810E-D60D77F8C368}";
constexpr const char* kLibId = "{D63DD14A-13E8-4A57-92C3-4700EAAFA5CF}";
constexpr const char* CLSID_Control = "{BFF264CF-71C8-40FC-A9E9-431D59953097}";
constexpr const char* IID_IControl = "{23368DF6-0D5A-4232-9901-28CD044F43BC}";
constexpr const char* kControlProgId = "Quorvex.Control";

enum ControlDispId : int32_t {
  kDispOnStartPage = 0x60020000,
  kDispOnEndPage = 0x60020001,
  kDispInit = 1,
  kDispStop = 2,
  kDispGetSiteList = 3,
  kDispUpdateSite = 4,
  kDispGetSiteObject = 5,
  kDispRemoveSite = 6,
  kDispStartSite = 7,
  kDispStopSite = 8,
  kDispVersionInformation = 0xb,
  kDispVersionNumber = 0xc,
};

constexpr const char* kVersionInformation = "Quorvex 3.0 BETA 1";
constexpr uint32_t kVersionNumber = 0x30000;
constexpr uint32_t kVersionAccountHelperFlag = 0x80000000;

const ComServerInfo& LoaderComServerInfo();

// The control socket: QUORVEX_CONTROL_SOCKET, else "pindrel.sock" in the runtime folder
// (QUORVEX_RUNTIME, else /run/quorvex).
std::string ControlSocketPath();
// The administrators' group that may use the control socket: QUORVEX_ADMIN_GROUP, else "quorvexadm".
std::string AdminGroupName();

}  // namespace pindrel
