// MailingListManager: the mailing lists of the site. Owns the list table and the member table (data
// tier, MailingListTables.h), manages lists and members for the administration commands and the
// server's members, and handles the mail sent to a list: posting rights, the commands "subscribe"
// and "unsubscribe" by mail with their confirmations, and the distribution of a posting to every
// member through the message store (ListMailCopy.h for the copy itself), batch by batch, each batch
// stored with the distribution's progress (ListProgress.h) so that a job tried again goes on from there.
// Every member is added through one check that its list still exists, in the transaction that adds
// it. A list answers one address's requests at most once within kRequestWindow (RecentAnswers.h:
// remembered in memory only).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ListProgress.h"
#include "MailingListTables.h"
#include "Ostrel/services/RecentAnswers.h"

class EMailAddr;
class MailEnvelope;
class MailSession;
class VirtualAgent;

class MailingListManager {
 public:
  // Subscribe / Unsubscribe by mail on a list whose flags do not allow it.
  static constexpr int kNotByMail = -10000;
  // Members per stored copy of a posting: each copy is stored in a transaction of its own, so that
  // no distribution holds the database's write lock for long.
  static constexpr size_t kDefaultBatch = 250;
  // HandleCommandMail: an "unsubscribe" from an address that is no member: nothing changed, no reply.
  static constexpr int kNotAMember = 3;
  // HandleCommandMail: a request from an address the list answered less than kRequestWindow ago:
  // dropped, neither made nor answered.
  static constexpr int kTooSoon = 4;
  // HandleCommandMail: the message (or the member table) could not be read: nothing done; the job is
  // to be tried again.
  static constexpr int kNotReadable = -3;
  // A list answers one address's requests (subscribe, unsubscribe) at most once in this time; the
  // answered addresses are remembered in memory only, at most kMaxRemembered of them.
  static constexpr std::chrono::hours kRequestWindow{1};
  static constexpr size_t kMaxRemembered = 10000;

  explicit MailingListManager(VirtualAgent& site);
  virtual ~MailingListManager();
  MailingListManager(const MailingListManager&) = delete;
  MailingListManager& operator=(const MailingListManager&) = delete;

  // Results unless said otherwise: 0 done, 1 refused or not found, -1 table error.

  // MailingListTitles::AddList: 0 and the new number in the item; 1 the title exists.
  virtual int AddList(MailingListItem* item);
  // Adds (removes) the member to (from) the list titled `list`: 1 for an empty address or no such
  // list; kNotByMail when byMail and the list does not allow it; else AddMember (RemoveMember).
  virtual int Subscribe(const char* list, const EMailAddr& member, bool byMail);
  virtual int Unsubscribe(const char* list, const EMailAddr& member, bool byMail);
  // 1 for an address that is not well formed (EMailAddr::IsWellFormed: empty, or not one the console
  // takes) or a number that names no list (checked in the transaction that adds the member); else the
  // member table's result.
  virtual int AddMember(int32_t token, const EMailAddr& member);
  // 1 for an empty address or a number that names no list; else the member table's result.
  virtual int RemoveMember(int32_t token, const EMailAddr& member);
  // Deletes the list record and every member of the number in one transaction: 0, or -1 when there
  // is no such list (its number's member rows are deleted all the same) or the deletion failed (nothing
  // deleted).
  virtual int DeleteList(int32_t token);
  // At the site's start: deletes the member rows whose number no list has, each number said in the
  // trace. The rows deleted, or -1 when the tables could not be read or no list exists while member
  // rows stand (nothing deleted; said in the trace and the event log).
  int RemoveMembersWithoutList();
  // Mail to a local name: 0 the list took the message (or dropped it), 1 not a list, 2 refused; -1
  // not done now (the message, a copy, a confirmation or the members could not be read or stored):
  // the job is to be tried again, and the distribution goes on from where it stopped.
  virtual int HandleListMail(MailSession& job);
  // 0 a list of that name exists, 1 none, -1.
  virtual int ListExists(const char* name);
  virtual int UpdateList(MailingListItem* item);
  // A command mail: 0 no command; 1 subscribed, -1 the subscription failed; 2 unsubscribed, -2 failed;
  // kNotAMember, kTooSoon, kNotReadable.
  virtual int HandleCommandMail(MailingListItem& list, MailSession& job);

  MailingListTitles& Titles() { return m_titles; }
  SubscriberBase& Subscribers() { return m_subscribers; }
  ListProgressBase& Progress() { return m_progress; }
  // Members per stored copy (at least 1).
  void SetBatchSize(size_t members) { m_batch = members ? members : 1; }
  // Test seam: called with the number of members stored so far before each batch of a distribution
  // and after its last; a non-zero result stops the distribution there, as a failure would.
  using BatchHook = std::function<int(size_t membersStored)>;
  void SetBatchHook(BatchHook hook) { m_batchHook = std::move(hook); }

 private:
  // The command's outcome with the member table's (or the reply's) own result in *detail; progress
  // as for SendMembershipReply.
  int RunCommand(MailingListItem& list, MailSession& job, int* detail, const ListProgress* progress);
  // kind 0 subscription, 1 un-subscription: the member change, then the reply document or the
  // plain confirmation. With progress (the job's distribution record, when the list distributes
  // commands), that record is stored with the reply saying that the command is made. 0; 1 a
  // subscription from a member (or the member table's refusal); kNotAMember; kTooSoon; kNotReadable;
  // or -1 when no reply (or no record) could be stored (the member change is then undone).
  int SendMembershipReply(int kind, MailingListItem& list, MailSession& job, const ListProgress* progress);
  // The plain confirmation; alsoInStore is made in its store transaction.
  int SendConfirmation(int kind, MailingListItem& list, MailSession& job, const std::function<int()>& alsoInStore);
  int DistributeToList(MailSession& job, MailingListItem& list, int mode);
  void TagListEnvelope(MailEnvelope& envelope, const MailingListItem& list);

  VirtualAgent& m_site;
  MailingListTitles m_titles;
  SubscriberBase m_subscribers;
  ListProgressBase m_progress;
  size_t m_batch = kDefaultBatch;
  BatchHook m_batchHook;
  RecentAnswers m_answered{kRequestWindow, kMaxRemembered};
};
