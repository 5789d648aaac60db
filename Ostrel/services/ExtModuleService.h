// ExtModuleService: programs run for mail to chosen local names, listed in "M_ExternalModules".
// Stand-in until the external-module service is built: the table is real, but no module runs.
#pragma once
#include "GenericDatabase.h"

class MailSession;
class VirtualAgent;

class ExtModuleBase : public GenericDatabase {
 public:
  ExtModuleBase() : GenericDatabase("M_ExternalModules") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"USER", 'C', 64, 0, 0}, {"MODULEPATH", 'M', 10, 0, 0}, {"CMDLINE", 'M', 10, 0, 0},
        {"FLAG", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

class ExtModuleService {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  // Made by the server object with itself; the stand-in needs nothing of it.
  explicit ExtModuleService(VirtualAgent& /*site*/) {}
  virtual ~ExtModuleService() = default;
  ExtModuleService(const ExtModuleService&) = delete;
  ExtModuleService& operator=(const ExtModuleService&) = delete;

  // 0 when a module serves that name; 1 for none.
  virtual int ModuleExists(const char* /*name*/) { return 1; }
  // 0 when the recipient's module was started and fed the message; 1 no module for it.
  virtual int RunModule(MailSession& /*job*/) { return 1; }
};
