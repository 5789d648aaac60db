// MailServiceItems: the record items of the mailbox aliases ("M_MailBoxAliases"), the auto-responders
// ("M_AutoResponder") and the document library ("M_Documents"). The engine's tables and the console's
// administration client both use them, so that both ends move the same fields on the link.
#pragma once
#include <cstdint>

#include "GenericDatabaseItem.h"

// The width of the name columns (USER, NAME, DOCUNAME, FWDUSER).
constexpr int kMailServiceNameWidth = 64;

// True when a name can name an alias, a responder or a document: not blank, at most 64 bytes, and not
// holding both quote characters (a filter text can carry one kind of quote only). Names that come
// from mail and fail this are refused, never cut.
bool MailServiceNameUsable(const char* name);

// One alias: the local name USER hands its mail on to FWDUSER@FWDHOST. Every text is null when blank.
class MboxAliasItem : public GenericDatabaseItem {
 public:
  MboxAliasItem() { Init(); }
  ~MboxAliasItem() override;

  void Reset() override;
  int FieldCount() override { return 4; }
  // USER, FWDUSER and FWDHOST: blank -> null, else lower case; no FWDUSER means no FWDHOST either.
  // FULLNAME stays as stored.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new MboxAliasItem(); }
  // Every field a text that travels both ways, in column order.
  bool DescribeField(int i, ItemFieldDesc& out) override;
  // Replaces FWDUSER and FWDHOST by copies (a blank text gives null).
  void SetForward(const char* user, const char* host);
  // Every field null, without freeing.
  void Init();

  char* USER = nullptr;
  char* FULLNAME = nullptr;
  char* FWDUSER = nullptr;
  char* FWDHOST = nullptr;
};

// One auto-responder: mail to USER is answered with the document DOCUNAME. FLAG is kept for the console.
class AutoMailItem : public GenericDatabaseItem {
 public:
  AutoMailItem() = default;
  ~AutoMailItem() override;

  void Reset() override;
  int FieldCount() override { return 3; }
  // Both texts: blank -> null, else lower case.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new AutoMailItem(); }
  // USER, DOCUNAME (texts), FLAG (number); all three travel both ways.
  bool DescribeField(int i, ItemFieldDesc& out) override;

  char* USER = nullptr;
  char* DOCUNAME = nullptr;
  int32_t FLAG = 0;
};

// One document: its name, a remark, and the stored message holding its content (all three ids 0: no
// content yet). HasContent is no column: it is set on reading and sent to the console.
class DocumentItem : public GenericDatabaseItem {
 public:
  DocumentItem() = default;
  ~DocumentItem() override;

  void Reset() override;
  int FieldCount() override { return 7; }
  // HasContent set when an id is not 0; NAME: blank -> null, else lower case.
  void AfterRead() override;
  GenericDatabaseItem* NewItem() override { return new DocumentItem(); }
  // NAME, REMARK and FLAG travel both ways, RETR_COUNT from the engine only, the ids never.
  bool DescribeField(int i, ItemFieldDesc& out) override;
  int ExtraFieldCount() override { return 1; }
  // HasContent, from the engine only.
  bool DescribeExtraField(int i, ItemFieldDesc& out) override;

  char* NAME = nullptr;
  char* REMARK = nullptr;
  int32_t RETR_COUNT = 0;
  int32_t FLAG = 0;
  int32_t MSGID1 = 0;
  int32_t MSGID2 = 0;
  int32_t MSGID3 = 0;
  int32_t HasContent = 0;
};
