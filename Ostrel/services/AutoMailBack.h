// AutoMailBack: auto-responders, table "M_AutoResponder". Mail to an answering local name (on any
// local domain) is answered by mailing a document of the library back to its sender. A responder
// never answers automatic mail: a delivery notice (the null sender or MAILER-DAEMON), a list copy, a
// message marked Auto-Submitted (other than "no", an empty field included) or with Precedence bulk,
// list or junk, or one that carries a List-Id; a field repeated counts when any of its copies marks
// the message, and a folded one is read unfolded. It answers one sender at most once per responder
// within kReplyWindow, so two responders can never keep answering each other; the answers are kept in
// memory only (at most kMaxRemembered, RecentAnswers.h), so a restart of the engine forgets them. A
// message whose header cannot be read is not answered now: its job is tried again.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>

#include "GenericDatabase.h"
#include "MailServiceItems.h"
#include "Ostrel/services/RecentAnswers.h"

class MailSession;
class VirtualAgent;

class AutoMailBackBase : public GenericDatabase {
 public:
  static constexpr int kNameWidth = kMailServiceNameWidth;

  AutoMailBackBase() : GenericDatabase("M_AutoResponder") {}
  const DbFieldInfo* FieldList() override;
  GenericDatabaseItem* NewItem() override { return new AutoMailItem(); }
  // "USER=%p", the name blank-padded to 64; null for an unusable name.
  char* KeyQuery(GenericDatabaseItem* item) override;
  // 0 the name answers; 1 an unusable name or none; -1 table error.
  int Exists(const char* name);
  // DOCUNAME and FLAG of the record of the item's USER: 0, 1 none, -1.
  int ReadEntry(AutoMailItem* item);
  // Writes DOCUNAME of the record of the item's USER: 0, 1 none, -1.
  int UpdateEntry(AutoMailItem* item);
};

class AutoMailBack {
 public:
  // A sender is answered at most once per responder within this time.
  static constexpr std::chrono::hours kReplyWindow{24};
  // The most (responder, sender) pairs remembered; the oldest go first beyond it.
  static constexpr size_t kMaxRemembered = 10000;
  // Reply: the responder table or the message's header could not be read; nothing answered, the job is
  // to be tried again.
  static constexpr int kNotReadable = 3;

  explicit AutoMailBack(VirtualAgent& site) : m_site(site) {}
  virtual ~AutoMailBack() = default;
  AutoMailBack(const AutoMailBack&) = delete;
  AutoMailBack& operator=(const AutoMailBack&) = delete;

  // A new entry (USER lower-cased): 0 added; 1 an unusable USER, or the name has an entry; 2 a blank
  // DOCUNAME or one that names no document; -1 table error.
  virtual int Add(AutoMailItem* item);
  // Deletes the entry of USER: 0 (also when there was none), 1 an unusable USER, -1.
  virtual int Remove(AutoMailItem* item);
  // Gives USER's entry the item's DOCUNAME: 0, 1 an unusable USER or no such entry, 2 the document
  // does not exist, -1.
  virtual int Update(AutoMailItem* item);
  // Local delivery: 1 the recipient has no entry (delivery goes on); 0 handled: answered, or
  // deliberately not (automatic mail, already answered in the window); kNotReadable (the table or the
  // message cannot be read now); else the mail-back's failure code.
  virtual int Reply(MailSession& job);
  // 0 when the name has an entry; 1 for an unusable name or none; -1 table error.
  virtual int Exists(const char* name);

  AutoMailBackBase& Table() { return m_table; }

 private:
  // 1 when the job's message is automatic mail that no responder answers, 0 when it is not, -1 when
  // its header cannot be read.
  int IsAutomaticMail(MailSession& job);

  VirtualAgent& m_site;
  AutoMailBackBase m_table;
  RecentAnswers m_answered{kReplyWindow, kMaxRemembered};
};
