// MailingListManager: the mailing lists of the site and their tables "M_MailingLists" and
// "M_Subscribers". Stand-in until the mailing-list service is built: the tables are real, so that the
// site opens them, but no list is ever found and no mail is taken.
#pragma once
#include "GenericDatabase.h"

class EMailAddr;
class MailSession;
class VirtualAgent;

class MailingListTitles : public GenericDatabase {
 public:
  MailingListTitles() : GenericDatabase("M_MailingLists") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"TITLE_TOKE", 'N', 11, 0, 0}, {"TITLE_TEXT", 'C', 64, 0, 0}, {"TITLE_PASS", 'C', 64, 0, 0},
        {"TITLE_FLAG", 'N', 11, 0, 0}, {"SUB_DOCU", 'C', 64, 0, 0},   {"UNSUB_DOCU", 'C', 64, 0, 0},
        {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

class SubscriberBase : public GenericDatabase {
 public:
  SubscriberBase() : GenericDatabase("M_Subscribers") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"TITLE_TOKE", 'N', 11, 0, 0}, {"SUB_USER", 'C', 64, 0, 0}, {"SUB_HOST", 'C', 64, 0, 0},
        {"FAIL_COUNT", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

class MailingListManager {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  // Made by the server object with itself; the stand-in needs nothing of it.
  explicit MailingListManager(VirtualAgent& /*site*/) {}
  virtual ~MailingListManager() = default;
  MailingListManager(const MailingListManager&) = delete;
  MailingListManager& operator=(const MailingListManager&) = delete;

  // 0 when the job was a list's mail and was handled; 1 not a list.
  virtual int HandleListMail(MailSession& /*job*/) { return 1; }
  // 0 when a list of that name exists; 1 for none.
  virtual int ListExists(const char* /*name*/) { return 1; }
  // Adds or removes a member of the list titled `list` (byMail: asked by mail, which the list's flags
  // must allow). 0 done, 1 no such list, an empty address or refused, -1 error.
  virtual int Subscribe(const char* /*list*/, const EMailAddr& /*member*/, bool /*byMail*/) { return 1; }
  virtual int Unsubscribe(const char* /*list*/, const EMailAddr& /*member*/, bool /*byMail*/) { return 1; }

  MailingListTitles& Titles() { return m_titles; }
  SubscriberBase& Subscribers() { return m_subscribers; }

 private:
  MailingListTitles m_titles;
  SubscriberBase m_subscribers;
};
