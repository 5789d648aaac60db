// MboxAliasService: mailbox aliases over the table "M_MailBoxAliases". Stand-in until the alias
// service is built: the table is real, but no name resolves to an alias.
#pragma once
#include "GenericDatabase.h"

class EMailAddr;
class VirtualAgent;

class MboxAliasBase : public GenericDatabase {
 public:
  MboxAliasBase() : GenericDatabase("M_MailBoxAliases") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"USER", 'C', 64, 0, 0},    {"FULLNAME", 'M', 10, 0, 0}, {"FWDUSER", 'C', 64, 0, 0},
        {"FWDHOST", 'C', 64, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

class MboxAliasService {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  // Made by the server object with itself; the stand-in needs nothing of it.
  explicit MboxAliasService(VirtualAgent& /*site*/) {}
  virtual ~MboxAliasService() = default;
  MboxAliasService(const MboxAliasService&) = delete;
  MboxAliasService& operator=(const MboxAliasService&) = delete;

  // 0 when an alias of that name exists; 1 for none.
  virtual int AliasExists(const char* /*name*/) { return 1; }
  // 0 with the alias's target in `address`; 1 for none.
  virtual int ResolveAlias(const char* /*name*/, EMailAddr& /*address*/) { return 1; }
};
