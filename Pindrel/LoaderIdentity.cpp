// LoaderIdentity: the loader's registration data and its control socket's place.
#include "Pindrel/LoaderIdentity.h"

#include <cstdlib>

#include "platform/mailslot/MailSlot.h"

namespace pindrel {

// The data is built once, on the first call, in a function-local static, so every caller gets the
// same object. Its one class entry ties CLSID_Control and both ProgIDs to IID_IControl.
const ComServerInfo& LoaderComServerInfo() {
  static const ComServerInfo info = [] {
    ComServerInfo s;
    s.appId = kAppId;
    s.appName = kServiceName;
    s.exeName = "Pindrel.EXE";
    s.libId = kLibId;
    s.libHelp = "Quorvex 3.0 Type Library";
    s.localService = kServiceName;
    s.serviceParameters = "-Service";
    ComClassInfo control;
    control.helpString = "Control Class";
    control.clsid = CLSID_Control;
    control.progId = kControlProgId;
    control.versionedProgId = "Quorvex.Control.1";
    control.iid = IID_IControl;
    control.interfaceName = "IControl";
    s.classes.push_back(control);
    return s;
  }();
  return info;
}

// A variable that is set but empty counts as unset, so QUORVEX_CONTROL_SOCKET="" still gives
// pindrel.sock in the runtime folder.
std::string ControlSocketPath() {
  const char* env = std::getenv("QUORVEX_CONTROL_SOCKET");
  if (env && *env) return env;
  return MailSlotBase::RuntimeFolder() + "/pindrel.sock";
}

// The same rule applies here: an empty QUORVEX_ADMIN_GROUP falls back to "quorvexadm".
std::string AdminGroupName() {
  const char* env = std::getenv("QUORVEX_ADMIN_GROUP");
  return env && *env ? env : "quorvexadm";
}

}  // namespace pindrel
