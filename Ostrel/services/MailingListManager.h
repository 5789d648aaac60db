// MailingListManager: the mailing lists of the site and their tables "M_MailingLists" and
// "M_Subscribers". Stand-in until the mailing-list service is built: the tables are real, so that the
// site opens them, but no list is ever found and no mail is taken.
#pragma once
#include "GenericDatabase.h"

class MailSession;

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
  MailingListManager() = default;
  virtual ~MailingListManager() = default;
  MailingListManager(const MailingListManager&) = delete;
  MailingListManager& operator=(const MailingListManager&) = delete;

  // 0 when the job was a list's mail and was handled; 1 not a list.
  virtual int HandleListMail(MailSession& /*job*/) { return 1; }
  // 0 when a list of that name exists; 1 for none.
  virtual int ListExists(const char* /*name*/) { return 1; }

  MailingListTitles& Titles() { return m_titles; }
  SubscriberBase& Subscribers() { return m_subscribers; }

 private:
  MailingListTitles m_titles;
  SubscriberBase m_subscribers;
};
