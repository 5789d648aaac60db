// DocBaseManager: the document library, table "M_Documents". A document is a name with a stored
// message as its content. The administrator creates it empty; its content arrives by mail: a message
// to the document's name from the document owner (the setting DocumentOwner), authenticated with SMTP
// AUTH, replaces it. Copies are mailed back on request (auto-responders, list confirmations); every
// copy is marked as an automatic reply so that other responders do not answer it.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>

#include "GenericDatabase.h"
#include "Locks.h"
#include "MailServiceItems.h"
#include "MessageId.h"

class EMailAddr;
class MailSession;
class VirtualAgent;

class DocBase : public GenericDatabase {
 public:
  static constexpr int kNameWidth = kMailServiceNameWidth;

  DocBase() : GenericDatabase("M_Documents") {}
  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new DocumentItem(); }
  // "NAME=%p", the name blank-padded to 64; null for an unusable name.
  char* KeyQuery(GenericDatabaseItem* item) override;
  // 0 a document has the name (any case); 1 an unusable name or none; -1 table error.
  int Exists(const char* name);
  // Writes the given content id into the record of the name and hands back the record's previous
  // one: 0, 1 no such record, -1 table error.
  int ReplaceMessage(const char* name, MessageId& id);
};

class DocBaseManager {
 public:
  // The field that marks every mailed copy.
  static constexpr const char* kAutoReplyField = "Auto-Submitted: auto-replied\r\n";

  explicit DocBaseManager(VirtualAgent& site) : m_site(site) {}
  virtual ~DocBaseManager() = default;
  DocBaseManager(const DocBaseManager&) = delete;
  DocBaseManager& operator=(const DocBaseManager&) = delete;

  // A new empty document (NAME lower-cased, a blank remark stored as none): 0, 1 an unusable name or
  // the name exists, -1 table error.
  virtual int AddDocument(const char* name, const char* remark);
  // The content id of the document (all zero when it has none): 0 found, 1 unusable name or none, -1.
  virtual int FindDocument(const char* name, MessageId& content);
  // Deletes the document and releases its content: 0, 1 unusable name or none, -1.
  virtual int RemoveDocument(const char* name);
  // Local delivery: a message to a document's name from the document owner (SMTP AUTH) becomes its
  // new content, without its CC, Date, From, Message-ID, Reply-To, Return-Path, Return-Receipt-To and
  // To fields. 0 replaced; 1 not a document mail (no owner, another user, or no such document); -1
  // the copy or the tables failed (the previous content stays).
  virtual int StoreDocument(MailSession& job);
  // DocBase::Exists under the read lock.
  virtual int DocumentExists(const char* name);
  // Mails a copy of the document from originator to recipient. 0 sent, or nothing to send (an empty
  // recipient, no such document or no content: logged, and the postmaster told when PostMasterFlag
  // bit 1 is set); else the failure's code (the copy or the store failed). *sent (when given) says
  // whether a copy was queued. alsoInStore, when given, is made in the copy's store transaction
  // (MainMsgService::StoreGeneratedMessage).
  virtual int SendDocument(const char* name, const EMailAddr& originator, const EMailAddr& recipient,
                           bool* sent = nullptr, const std::function<int()>& alsoInStore = nullptr);
  // Writes the new message file, made new (MessageId::CreateNewFile: copy takes another id when its
  // name is taken): the generated header (From originator, To recipient), the automatic-reply mark,
  // then the content file unchanged. headerFlags receives the header's flags. 0, or -1 (the new file
  // is removed).
  virtual int CopyDocumentMessage(const MessageId& content, MessageId& copy, const EMailAddr& originator,
                                  const EMailAddr& recipient, uint32_t& headerFlags);

  DocBase& Table() { return m_table; }

 private:
  // Notifies the postmaster when PostMasterFlag bit 1 asks for it.
  void WarnPostmaster(const char* subject, const char* text);

  VirtualAgent& m_site;
  DocBase m_table;
  ReaderWriterSync m_lock;  // serialises every document operation
};

