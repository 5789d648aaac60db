// DocBaseManager: the document library, table "M_Documents". Stand-in until the document service is
// built: the table is real, but no document exists and nothing is mailed back.
#pragma once
#include "GenericDatabase.h"

class MailSession;
class VirtualAgent;

class DocBase : public GenericDatabase {
 public:
  DocBase() : GenericDatabase("M_Documents") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"NAME", 'C', 64, 0, 0},   {"REMARK", 'M', 10, 0, 0}, {"RETR_COUNT", 'N', 11, 0, 0},
        {"FLAG", 'N', 11, 0, 0},   {"MSGID1", 'N', 11, 0, 0}, {"MSGID2", 'N', 11, 0, 0},
        {"MSGID3", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

class DocBaseManager {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  // Made by the server object with itself; the stand-in needs nothing of it.
  explicit DocBaseManager(VirtualAgent& /*site*/) {}
  virtual ~DocBaseManager() = default;
  DocBaseManager(const DocBaseManager&) = delete;
  DocBaseManager& operator=(const DocBaseManager&) = delete;

  // 0 when a document of that name exists; 1 for none.
  virtual int DocumentExists(const char* /*name*/) { return 1; }
  // 0 when the recipient names a document and it was mailed back to the sender; 1 no such document.
  virtual int SendDocument(MailSession& /*job*/) { return 1; }

  DocBase& Table() { return m_table; }

 private:
  DocBase m_table;
};
