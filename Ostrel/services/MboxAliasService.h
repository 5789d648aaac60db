// MboxAliasService: mailbox aliases over the table "M_MailBoxAliases". An alias is a local name
// without a mailbox whose mail, on every local domain, is handed on to one fixed address; local
// delivery asks for it after the other mail services and sends the job on another routing cycle.
// An alias and an account never share a name.
#pragma once
#include "GenericDatabase.h"
#include "MailServiceItems.h"

class EMailAddr;
class VirtualAgent;

class MboxAliasBase : public GenericDatabase {
 public:
  static constexpr int kNameWidth = 64;
  static constexpr int kHostWidth = 255;  // FWDHOST holds a whole domain name

  MboxAliasBase() : GenericDatabase("M_MailBoxAliases") {}
  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new MboxAliasItem(); }
  // "USER=%p", the name blank-padded to 64; null for a blank name.
  char* KeyQuery(GenericDatabaseItem* item) override;
  // The base's open; a table made with a narrower FWDHOST is then restructured to the present widths.
  // 0, or -1 when the table cannot be opened or converted (it is then left as it was).
  int Open() override;
  bool ConvertsLayout(const std::vector<StoredField>& stored) override {
    return StoredWidth(stored, 3) < kHostWidth;
  }
  // 0 an alias has the name; 1 a blank name, a name no alias can have, or none; -1 table error.
  virtual int Exists(const char* name);
};

class MboxAliasService {
 public:
  explicit MboxAliasService(VirtualAgent& site) : m_site(site) {}
  virtual ~MboxAliasService() = default;
  MboxAliasService(const MboxAliasService&) = delete;
  MboxAliasService& operator=(const MboxAliasService&) = delete;

  // Adds the alias (USER lower-cased). 0 added; 1 a blank or unusable name, an account of that name,
  // a target that TargetUsable refuses, or an alias of that name exists; -1 table error.
  virtual int AddAlias(MboxAliasItem* item);
  // Whether the alias's target can take mail: 0 yes (also for no target); 1 an address that is not
  // well formed (EMailAddr::IsWellFormed), or a bare local part (no host) that names no mailbox of
  // the site; -1 table error.
  virtual int TargetUsable(const MboxAliasItem& item);
  // MboxAliasBase::Exists.
  virtual int AliasExists(const char* name);
  // The alias's target into address (empty when the alias has none): 0 found, 1 none, -1 table error.
  virtual int ResolveAlias(const char* name, EMailAddr& address);

 private:
  VirtualAgent& m_site;
};
