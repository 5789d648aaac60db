// AutoMailBack: auto-responders, table "M_AutoResponder". Stand-in until the auto-responder service is
// built: the table is real, but no name answers.
#pragma once
#include "GenericDatabase.h"

class MailSession;
class VirtualAgent;

class AutoMailBackBase : public GenericDatabase {
 public:
  AutoMailBackBase() : GenericDatabase("M_AutoResponder") {}
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {
        {"USER", 'C', 64, 0, 0}, {"DOCUNAME", 'C', 64, 0, 0}, {"FLAG", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0},
    };
    return fields;
  }
};

class AutoMailBack {
 public:
  // Marks the stand-in (see StandInWarnings.h); the real service has no such member.
  static constexpr bool kStandIn = true;

  // Made by the server object with itself; the stand-in needs nothing of it.
  explicit AutoMailBack(VirtualAgent& /*site*/) {}
  virtual ~AutoMailBack() = default;
  AutoMailBack(const AutoMailBack&) = delete;
  AutoMailBack& operator=(const AutoMailBack&) = delete;

  // 0 when the job's recipient answers and the reply was handled; 1 no entry.
  virtual int Reply(MailSession& /*job*/) { return 1; }
  // 0 when the name has an entry; 1 for none.
  virtual int Exists(const char* /*name*/) { return 1; }

  AutoMailBackBase& Table() { return m_table; }

 private:
  AutoMailBackBase m_table;
};
