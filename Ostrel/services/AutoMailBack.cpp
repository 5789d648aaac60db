// Auto-responders: the "M_AutoResponder" table and the replies (see AutoMailBack.h).
#include "Ostrel/services/AutoMailBack.h"

#include <cstdlib>
#include <cstring>

#include "EMailAddr.h"
#include "MailEnvelope.h"
#include "MainMsgService.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/DocBaseManager.h"

namespace {

const char* OrEmpty(const char* text) { return text ? text : ""; }

// The first word of a header value (up to a blank, ';' or '('), lower-cased; empty for an empty or
// blank value.
std::string FirstWord(const std::string& value) {
  const char* p = SkipBlanks(value.c_str());
  std::string word;
  while (*p && *p != ';' && *p != '(' && static_cast<unsigned char>(*p) > 0x20) word.push_back(*p++);
  return Lower(word);
}

// 1 when a field `field` of the message (any of them, when it is repeated) has a value for which
// marks(its first word) holds, 0 when none has, -1 when the header cannot be read.
int AnyFieldMarks(const char* path, const char* field, bool (*marks)(const std::string& word)) {
  bool marked = false;
  const int read = ForEachMessageHeaderField(path, field, [&](const std::string& value) {
    marked = marks(FirstWord(value));
    return !marked;
  });
  if (marked) return 1;
  return read < 0 ? -1 : 0;
}

}  // namespace

// ---- table ----

const DbFieldInfo* AutoMailBackBase::FieldList() {
  static const DbFieldInfo fields[] = {
      {"USER", 'C', kNameWidth, 0, 0},
      {"DOCUNAME", 'C', kNameWidth, 0, 0},
      {"FLAG", 'N', 11, 0, 0},
      {nullptr, 0, 0, 0, 0},
  };
  return fields;
}

char* AutoMailBackBase::KeyQuery(GenericDatabaseItem* item) {
  auto* entry = static_cast<AutoMailItem*>(item);
  if (!entry || !MailServiceNameUsable(entry->USER)) return nullptr;
  sqlQueryClass q;
  return strdup(q.Format("USER=%p", entry->USER, kNameWidth));
}

int AutoMailBackBase::Exists(const char* name) {
  if (!MailServiceNameUsable(name)) return 1;
  const std::string lower = Lower(name);
  sqlQueryClass q;
  return GenericDatabase::Exists(q.Format("USER=%p", lower.c_str(), kNameWidth));
}

int AutoMailBackBase::ReadEntry(AutoMailItem* item) {
  if (!item || !MailServiceNameUsable(item->USER)) return 1;
  SmartRef<AutoMailItem> found(new AutoMailItem());
  found->USER = LowerCaseInPlace(strdup(item->USER));
  const int rc = ReadItem(found.Get());
  if (rc != 0) return rc;
  ReplaceWithDup(&item->DOCUNAME, found->DOCUNAME);
  item->FLAG = found->FLAG;
  return 0;
}

int AutoMailBackBase::UpdateEntry(AutoMailItem* item) {
  if (!item || !MailServiceNameUsable(item->USER)) return 1;
  SmartRef<AutoMailItem> entry(new AutoMailItem());
  entry->USER = LowerCaseInPlace(strdup(item->USER));
  const int rc = ReadItem(entry.Get());
  if (rc != 0) return rc;
  ReplaceWithDup(&entry->DOCUNAME, item->DOCUNAME);
  return UpdateItem(entry.Get());
}

// ---- responders ----

int AutoMailBack::Exists(const char* name) { return m_table.Exists(name); }

int AutoMailBack::Add(AutoMailItem* item) {
  if (!item || !MailServiceNameUsable(item->USER)) return 1;
  if (IsBlank(item->DOCUNAME) || m_site.Documents().DocumentExists(item->DOCUNAME) != 0) return 2;
  LowerCaseInPlace(item->USER);
  LowerCaseInPlace(item->DOCUNAME);
  return m_table.InsertUnlessPresent(item);
}

int AutoMailBack::Remove(AutoMailItem* item) {
  if (!item || !MailServiceNameUsable(item->USER)) return 1;
  LowerCaseInPlace(item->USER);
  return m_table.DeleteItem(item);
}

int AutoMailBack::Update(AutoMailItem* item) {
  if (!item || !MailServiceNameUsable(item->USER)) return 1;
  if (IsBlank(item->DOCUNAME) || m_site.Documents().DocumentExists(item->DOCUNAME) != 0) return 2;
  LowerCaseInPlace(item->DOCUNAME);
  return m_table.UpdateEntry(item);
}

int AutoMailBack::Reply(MailSession& job) {
  const char* local = job.receiver.LocalPart();
  if (!MailServiceNameUsable(local)) return 1;
  SmartRef<AutoMailItem> entry(new AutoMailItem());
  entry->USER = LowerCaseInPlace(strdup(local));
  const int found = m_table.ReadEntry(entry.Get());
  // A table that cannot be read does not say that the name has no responder: the name would be
  // refused as unknown.
  if (found < 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the auto-responders for <%s>: tried again later", local);
    return kNotReadable;
  }
  if (found != 0) return found;
  if (job.sender.IsEmpty()) return 0;  // a delivery notice
  const std::string responder = entry->USER;
  const std::string sender = job.sender.ToString();
  const int automatic = IsAutomaticMail(job);
  if (automatic < 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Auto-responder %s cannot read the message from <%s>: tried again later",
             responder.c_str(), sender.c_str());
    return kNotReadable;
  }
  if (automatic) {
    TraceLog(TRACE_CORE, TRACE_INFO, "Auto-responder %s does not answer automatic mail from <%s>", responder.c_str(),
             sender.c_str());
    return 0;
  }
  if (m_answered.AnsweredRecently(responder, sender)) {
    TraceLog(TRACE_CORE, TRACE_INFO, "Auto-responder %s answered <%s> already", responder.c_str(), sender.c_str());
    return 0;
  }
  // Only a reply that went out spends the sender's window: a document without content (or gone)
  // answers nothing, and the sender's next request is tried again.
  bool sent = false;
  const int rc = m_site.Documents().SendDocument(entry->DOCUNAME, job.receiver, job.sender, &sent);
  if (!sent) m_answered.Forget(responder, sender);
  return rc;
}

int AutoMailBack::IsAutomaticMail(MailSession& job) {
  if (job.listTitle) return 1;  // a copy of a list's posting
  if (SafeStrICmp(OrEmpty(job.sender.LocalPart()), "mailer-daemon") == 0) return 1;
  HeapText path(job.id.FilePath());
  if (!path) return -1;
  // Auto-Submitted with any value but "no" (an empty one too: it names no person who sent it).
  const int submitted = AnyFieldMarks(path.get(), "Auto-Submitted", [](const std::string& word) { return word != "no"; });
  if (submitted != 0) return submitted;
  const int precedence = AnyFieldMarks(path.get(), "Precedence", [](const std::string& word) {
    return word == "bulk" || word == "list" || word == "junk";
  });
  if (precedence != 0) return precedence;
  return AnyFieldMarks(path.get(), "List-Id", [](const std::string&) { return true; });
}
