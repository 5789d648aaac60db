// MailingListManager: list management, commands by mail and the distribution of postings.
#include "Ostrel/services/MailingListManager.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <strings.h>
#include <vector>

#include "EMailAddr.h"
#include "FileSync.h"
#include "ListProgress.h"
#include "MailEnvelope.h"
#include "MainMsgService.h"
#include "MessageId.h"
#include "NameResolve.h"
#include "SendToList.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "sqlQueryClass.h"
#include "MIMEMail.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/DocBaseManager.h"
#include "Ostrel/services/ListMailCopy.h"

namespace {

// Header flag of a stored message: it has a Subject field.
constexpr uint32_t kHdrSubject = 0x10;
// Job send flags: the list title travels with the job; the delivery writes the member's To.
constexpr uint32_t kSendListTitle = 0x2;
constexpr uint32_t kSendPersonalTo = 0x4;
constexpr uint8_t kListJobPriority = 6;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct HeapPath {
  explicit HeapPath(char* p) : text(p) {}
  ~HeapPath() { std::free(text); }
  char* text;
};

// The trimmed Subject as lower-case ASCII; empty when it holds anything else.
std::string CommandWord(const std::u16string& subject) {
  size_t b = 0, e = subject.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (b < e && blank(subject[b])) ++b;
  while (e > b && blank(subject[e - 1])) --e;
  std::string word;
  for (size_t i = b; i < e; ++i) {
    const char16_t c = subject[i];
    if (c > 0x7E || c < 0x21) return std::string();
    word.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c));
  }
  return word;
}

std::string Host(const EMailAddr& a) { return a.Host() ? a.Host() : ""; }


}  // namespace

MailingListManager::MailingListManager(VirtualAgent& site) : m_site(site) {}
MailingListManager::~MailingListManager() = default;

// ---- management --------------------------------------------------------------------------------

int MailingListManager::AddList(MailingListItem* item) { return m_titles.AddList(item, &m_subscribers); }

int MailingListManager::Subscribe(const char* list, const EMailAddr& member, bool byMail) {
  if (member.IsEmpty()) return 1;
  int32_t token = 0, flags = 0;
  const int rc = m_titles.FindByTitle(list, &token, nullptr, &flags);
  if (rc != 0) return rc;
  if (byMail && !(flags & kListSubscribeByMail)) return kNotByMail;
  return AddMember(token, member);
}

int MailingListManager::Unsubscribe(const char* list, const EMailAddr& member, bool byMail) {
  if (member.IsEmpty()) return 1;
  int32_t token = 0, flags = 0;
  const int rc = m_titles.FindByTitle(list, &token, nullptr, &flags);
  if (rc != 0) return rc;
  if (byMail && !(flags & kListUnsubscribeByMail)) return kNotByMail;
  return RemoveMember(token, member);
}

int MailingListManager::AddMember(int32_t token, const EMailAddr& member) {
  // An address no copy could reach is refused here, not bounced back to every poster later.
  if (!member.IsWellFormed()) return 1;
  return AddListMember(m_titles, m_subscribers, token, member);
}

int MailingListManager::RemoveMember(int32_t token, const EMailAddr& member) {
  if (member.IsEmpty() || m_titles.TitleExists(token) != 0) return 1;
  return m_subscribers.RemoveMember(token, member);
}

int MailingListManager::DeleteList(int32_t token) {
  const int rc = DeleteListWithMembers(m_titles, m_subscribers, token);
  if (rc == 1) TraceLog(TRACE_CORE, TRACE_ERROR, "Error deleting mailing list [%d]", token);
  return rc == 0 ? 0 : -1;
}

int MailingListManager::RemoveMembersWithoutList() {
  std::vector<std::pair<int32_t, int32_t>> removed;
  const int rc = ::RemoveMembersWithoutList(m_titles, m_subscribers, &removed);
  if (rc < 0) {
    TraceAndWarn(TRACE_ERROR,
                 "Mailing-list member rows without a list are not removed: the tables cannot be read, or "
                 "the list table holds no list while member rows stand");
    return -1;
  }
  for (const auto& [token, count] : removed)
    TraceLog(TRACE_CORE, TRACE_WARNING, "Removed %d member row(s) of mailing list number %d, which no list has", count,
             token);
  return rc;
}

int MailingListManager::ListExists(const char* name) {
  if (!name) return 1;
  int32_t token = 0;
  return m_titles.FindByTitle(name, &token);
}

int MailingListManager::UpdateList(MailingListItem* item) { return m_titles.UpdateList(item); }

// ---- mail to a list ----------------------------------------------------------------------------

int MailingListManager::HandleListMail(MailSession& job) {
  SmartRef<MailingListItem> list(new MailingListItem());
  const int mode = m_titles.GetPostingMode(job.receiver.LocalPart(), job.saslUser.c_str(), list.Get());
  // A list table that cannot be read does not say that there is no such list: the name would be
  // refused as unknown.
  if (mode < 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the mailing lists for <%s>: tried again later",
             job.receiver.LocalPart() ? job.receiver.LocalPart() : "");
    return -1;
  }
  if (mode == kModeNoList || list->TITLE_TOKE == MailingListItem::kNoList) return 1;
  // A delivery notice to a list is dropped.
  if (job.sender.IsEmpty()) return 0;
  // So is a copy of this very list that came back (the list a member of itself, or of a list that
  // has it as a member): it would go round for ever.
  {
    HeapPath path(job.id.FilePath());
    const std::string mark = std::string(list->TITLE_TEXT ? list->TITLE_TEXT : "") + "@" + LocalHostName();
    const int looped = path.text ? HasLoopMark(path.text, mark) : -1;
    if (looped < 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the message to mailing list <%s>: tried again later", mark.c_str());
      return -1;
    }
    if (looped) {
      TraceLog(TRACE_CORE, TRACE_WARNING, "Copy of mailing list <%s> came back to it: dropped", mark.c_str());
      return 0;
    }
  }

  bool commandHandled = false;
  const bool examine = (list->TITLE_FLAG & (kListSubscribeByMail | kListUnsubscribeByMail)) &&
                       (job.headerFields & kHdrSubject);
  // A command mail the list distributes as well, on a job that can be tried again: the job's
  // progress record is stored with the command's reply, so that a try after a failed or cut-short
  // distribution knows that the command was made (its member changed, its reply stored) and only
  // distributes the mail.
  const bool marked = examine && (list->TITLE_FLAG & kListDistributeCommands) && job.jobId != 0;
  ListProgress earlier;
  earlier.posting = job.id;
  earlier.jobId = static_cast<int32_t>(job.jobId);
  earlier.token = list->TITLE_TOKE;
  if (marked) {
    const int found = m_progress.Read(job.id, earlier.jobId, earlier.token, &earlier);
    if (found < 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the progress of mailing list <%s>: tried again later",
               list->TITLE_TEXT ? list->TITLE_TEXT : "");
      return -1;
    }
    commandHandled = found == 0 && earlier.commandDone;
  }
  if (examine && !commandHandled) {
    int detail = 0;
    const int rc = RunCommand(*list, job, &detail, marked ? &earlier : nullptr);
    if (rc == kNotReadable) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the request to mailing list <%s>: tried again later",
               list->TITLE_TEXT ? list->TITLE_TEXT : "");
      return -1;
    }
    // A request that changes nothing for its sender or comes too soon is taken and answered with
    // nothing: a forged one mails no third party.
    if (rc == kNotAMember || rc == kTooSoon) return 0;
    if (rc > 0) {
      if (!(list->TITLE_FLAG & kListDistributeCommands)) return 0;
      commandHandled = true;
    } else if (rc < 0 && detail < 0) {
      // A command that failed (a table error, a reply that could not be stored) is tried again later.
      return -1;
    }
    // A command that changed nothing (a "subscribe" from a member) is a posting like any other.
  }
  if (mode == kModeClosed && !commandHandled) return 2;
  if (mode == kModeMembersOnly) {
    const int member = m_subscribers.FindMember(list->TITLE_TOKE, job.sender);
    if (member < 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the members of mailing list <%s>: tried again later",
               list->TITLE_TEXT ? list->TITLE_TEXT : "");
      return -1;
    }
    if (member != 0) return commandHandled ? 0 : 2;
  }
  return DistributeToList(job, *list, mode) == 0 ? 0 : -1;
}

int MailingListManager::HandleCommandMail(MailingListItem& list, MailSession& job) {
  int detail = 0;
  return RunCommand(list, job, &detail, nullptr);
}

int MailingListManager::RunCommand(MailingListItem& list, MailSession& job, int* detail,
                                   const ListProgress* progress) {
  *detail = 0;
  if (!(job.headerFields & kHdrSubject)) return 0;
  HeapPath path(job.id.FilePath());
  MIMEStandardHeaders headers;
  if (!path.text || ReadSubjectAndFrom(path.text, headers) != 0) return kNotReadable;
  const std::string word = CommandWord(headers.Subject);
  int kind;
  if (word == "subscribe" || word == "sub")
    kind = 0;
  else if (word == "unsubscribe" || word == "unsub")
    kind = 1;
  else
    return 0;
  if (!(list.TITLE_FLAG & (kind == 0 ? kListSubscribeByMail : kListUnsubscribeByMail))) return 0;
  *detail = SendMembershipReply(kind, list, job, progress);
  if (*detail == 0) return kind == 0 ? 1 : 2;
  if (*detail == kNotAMember || *detail == kTooSoon || *detail == kNotReadable) return *detail;
  return kind == 0 ? -1 : -2;
}

int MailingListManager::SendMembershipReply(int kind, MailingListItem& list, MailSession& job,
                                            const ListProgress* progress) {
  const EMailAddr& member = job.sender;
  // A "subscribe" from a member changes nothing (a posting, without a reply); an "unsubscribe" from
  // an address that is no member changes nothing either, and is not answered: the address may be
  // forged.
  const int found = m_subscribers.FindMember(list.TITLE_TOKE, member);
  if (found < 0) return kNotReadable;
  if (kind == 0 && found == 0) return 1;
  if (kind == 1 && found != 0) {
    TraceLog(TRACE_CORE, TRACE_INFO, "Un-subscription of <%s> from mailing list <%s>, which it is no member of: not answered",
             member.ToString().c_str(), list.TITLE_TEXT ? list.TITLE_TEXT : "");
    return kNotAMember;
  }
  const std::string title = list.TITLE_TEXT ? list.TITLE_TEXT : "";
  const std::string address = Lower(member.ToString());
  if (m_answered.AnsweredRecently(title, address)) {
    TraceLog(TRACE_CORE, TRACE_WARNING, "Request of <%s> to mailing list <%s> within the hour of its last one: dropped",
             address.c_str(), title.c_str());
    return kTooSoon;
  }
  const int changed = kind == 0 ? AddListMember(m_titles, m_subscribers, list.TITLE_TOKE, member)
                                : m_subscribers.RemoveMember(list.TITLE_TOKE, member);
  if (changed != 0) {
    m_answered.Forget(title, address);
    return changed;
  }

  // With a progress record, the record is stored saying that the command was made: in the reply's
  // own transaction, or alone when there is no reply to store (a reply document that does not exist).
  ListProgress done;
  if (progress) done = *progress;
  done.commandDone = true;
  std::function<int()> record;
  if (progress) record = [this, &done]() { return m_progress.Record(done); };

  // The reply document as the list names it now, else as the record in hand names it, else the
  // plain confirmation. A document that does not exist answers 0 with nothing stored: no reply.
  int reply = -1;
  bool stored = false;
  std::string doc;
  if (m_titles.GetReplyDocument(list.TITLE_TOKE, kind, doc) == 0 && !doc.empty())
    reply = m_site.Documents().SendDocument(doc.c_str(), job.receiver, member, &stored, record);
  const char* held = kind == 0 ? list.SUB_DOCU : list.UNSUB_DOCU;
  if (reply != 0 && !IsBlank(held)) reply = m_site.Documents().SendDocument(held, job.receiver, member, &stored, record);
  if (reply != 0) {
    reply = SendConfirmation(kind, list, job, record);
    stored = reply == 0;
  }
  // Only a reply that went out counts as the address's answer.
  if (!stored) m_answered.Forget(title, address);
  if (reply == 0 && progress && !stored) reply = m_progress.Record(done);
  if (reply == 0) return 0;

  // No reply could be stored: the change is undone, so that the command, tried again, makes it again
  // and replies then.
  TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot store the %s reply of mailing list <%s> to <%s@%s>",
           kind == 0 ? "subscription" : "un-subscription", list.TITLE_TEXT ? list.TITLE_TEXT : "",
           member.LocalPart() ? member.LocalPart() : "", member.Host() ? member.Host() : "");
  if (kind == 0)
    m_subscribers.RemoveMember(list.TITLE_TOKE, member);
  else
    AddListMember(m_titles, m_subscribers, list.TITLE_TOKE, member);
  return -1;
}

int MailingListManager::SendConfirmation(int kind, MailingListItem& list, MailSession& job,
                                         const std::function<int()>& alsoInStore) {
  MailEnvelope envelope;
  uint32_t headerFlags = 0;
  MainMsgService& store = m_site.MessageService();
  int rc = store.ComposeListMessage(job.receiver.LocalPart(), job.receiver.Host(), job.sender.LocalPart(),
                                    job.sender.Host(), envelope, &headerFlags);
  if (rc != 0) return rc;
  const MessageId id = envelope.File()->Id();
  const char* text = kind == 0 ? "Subject: subscription\r\n"
                                 "Auto-Submitted: auto-replied\r\n"
                                 "\r\n"
                                 "We have received your subscription request.\r\n"
                                 ".\r\n"
                               : "Subject: un-subscription\r\n"
                                 "Auto-Submitted: auto-replied\r\n"
                                 "\r\n"
                                 "We have received your un-subscription request.\r\n"
                                 ".\r\n";
  if (envelope.File()->WriteText(text, false) != 0 || envelope.CloseMessageFile() != 0) {
    envelope.Reset();
    id.DeleteFile();
    return -1;
  }
  TagListEnvelope(envelope, list);
  rc = store.StoreReceivedMessage(headerFlags | kHdrSubject, 2, envelope, 'A', alsoInStore);
  if (rc != 0) {
    envelope.Reset();
    if (rc != MainMsgService::kAlreadyStored) id.DeleteFile();
    return rc;
  }
  m_site.Sender().Wake();
  return 0;
}

void MailingListManager::TagListEnvelope(MailEnvelope& envelope, const MailingListItem& list) {
  envelope.priority = kListJobPriority;
  if ((list.TITLE_FLAG & kListDropFailedMembers) && list.TITLE_TEXT) {
    envelope.listTitle = list.TITLE_TEXT;
    envelope.jobFlags |= kSendListTitle;
  }
}

int MailingListManager::DistributeToList(MailSession& job, MailingListItem& list, int mode) {
  const int32_t flags = list.TITLE_FLAG;
  const std::string title = list.TITLE_TEXT ? list.TITLE_TEXT : "";
  const std::string hostName = LocalHostName();
  EMailAddr sender;
  if (flags & kListSenderIsList)
    sender.Set(title.c_str(), hostName.c_str());
  else
    sender.Assign(job.sender);

  // How far an earlier try of this job got (a job taken from the queue has a number; one without is
  // distributed whole). Records of jobs that have ended go first.
  ListProgress progress;
  progress.posting = job.id;
  progress.jobId = static_cast<int32_t>(job.jobId);
  progress.token = list.TITLE_TOKE;
  const bool resumable = job.jobId != 0;
  if (resumable) {
    SendToList& jobs = m_site.OutboundTable();
    m_progress.RemoveFinished([&jobs](const MessageId& id, int32_t jobId) {
      sqlQueryClass q;
      q.Format("JOBID=%ld .AND. MSGID1=%ld .AND. MSGID2=%ld .AND. MSGID3=%ld", jobId, static_cast<int32_t>(id.MSGID1),
               static_cast<int32_t>(id.MSGID2), static_cast<int32_t>(id.MSGID3));
      return jobs.Exists(q.Text()) != 1;  // kept when the queue cannot be read
    });
    const int found = m_progress.Read(job.id, progress.jobId, progress.token, &progress);
    if (found < 0) {
      TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the progress of mailing list <%s>: tried again later", title.c_str());
      return -1;
    }
    if (found == 0 && progress.complete) return 0;
  }

  std::vector<SubscriberItem> members;
  if (m_subscribers.CollectRecipients(list.TITLE_TOKE, members) != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot read the members of mailing list <%s>: tried again later", title.c_str());
    return -1;
  }
  // In the order of their keys, from the first one after the last stored.
  std::vector<std::string> keys;
  keys.reserve(members.size());
  for (const SubscriberItem& m : members) keys.push_back(ListProgressBase::MemberKey(m.localPart, m.host));
  std::vector<size_t> order;
  for (size_t i = 0; i < members.size(); ++i)
    if (progress.lastMember.empty() || keys[i] > progress.lastMember) order.push_back(i);
  std::sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
  if (order.empty()) return 0;

  // The lines every copy starts with; every copy of the posting carries one Message-ID, also after a
  // restart. A new distribution names its first copy's file after it.
  MessageId firstId;
  const bool fresh = progress.copyId.empty();
  if (fresh) {
    firstId.Generate(m_site.PrimaryLocalAddress().value_or(0));
    char idText[32];
    const std::string domain = LocalDomainList.empty() ? hostName : LocalDomainList.front();
    progress.copyId = std::string(firstId.Format(idText)) + "@" + domain;
  }
  std::string lines = "Message-ID: <" + progress.copyId + ">\r\n";
  lines += "Precedence: list\r\n";
  lines += "X-Loop: " + title + "@" + hostName + "\r\n";
  if (flags & kListFromIsList) lines += "From: " + title + "@" + hostName + "\r\n";
  uint8_t mask = kDropCc | kDropMessageId | kDropReturnPath | kDropReturnReceiptTo;
  if (flags & kListSenderIsList) {
    lines += "Reply-To: " + title + "@" + hostName + "\r\n";
    mask |= kDropReplyTo;
  } else if (flags & kListFromIsList) {
    lines += "Reply-To: " + std::string(job.sender.LocalPart()) + "@" + Host(job.sender) + "\r\n";
    mask |= kDropReplyTo;
  }
  if ((flags & kListFromIsList) || mode == kModeOwnerIsList) mask |= kDropTo;
  if (flags & kListFromIsList) mask |= kDropFrom;
  if (flags & kListPersonalTo) mask |= kDropTo;

  HeapPath posted(job.id.FilePath());
  const uint32_t systemFlags = (flags & kListNoFailureNotices) ? 0 : 1;
  MainMsgService& store = m_site.MessageService();
  int stored = 0;
  size_t done = members.size() - order.size();
  auto stopped = [&]() {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Distribution of mailing list <%s> stopped after %zu of %zu members: tried again later",
             title.c_str(), done, members.size());
    if (stored) m_site.Sender().Wake();
    return -1;
  };
  // One stored copy per batch of members, each in its own short transaction with the progress.
  for (size_t first = 0; first < order.size(); first += m_batch) {
    if (m_batchHook && m_batchHook(done) != 0) return stopped();
    MailEnvelope envelope;
    envelope.sender.Assign(sender);
    const size_t end = std::min(order.size(), first + m_batch);
    for (size_t i = first; i < end; ++i)
      envelope.AddRecipient(members[order[i]].localPart.c_str(), members[order[i]].host.c_str());
    ListProgress next = progress;
    next.lastMember = keys[order[end - 1]];
    next.complete = end == order.size();
    if (envelope.RecipientCount() == 0) {
      if (resumable && m_progress.Record(next) != 0) return stopped();
      progress = next;
      continue;
    }
    MessageId id = first == 0 && fresh ? firstId : MessageId().Generate(m_site.PrimaryLocalAddress().value_or(0));
    File input(posted.text ? std::fopen(posted.text, "rb") : nullptr);
    bool made = input && envelope.CreateMessageFile(id) == 0 && envelope.File()->Create() == 0;
    if (envelope.File()) id = envelope.File()->Id();  // another id when its name was taken
    if (made) made = envelope.File()->WriteText(lines.c_str(), false) == 0 && envelope.CloseMessageFile() == 0;
    if (!made) {
      envelope.Reset();
      id.DeleteFile();
      TraceLog(TRACE_CORE, TRACE_ERROR, "Create email error for mailing-list");
      return stopped();
    }
    {
      HeapPath copyPath(id.FilePath());
      File output(copyPath.text ? std::fopen(copyPath.text, "r+b") : nullptr);
      // The posting appended after the synced list lines is synced too before the copy's jobs are
      // committed: a crash never leaves a copy that holds only the list lines.
      if (!output || std::fseek(output.get(), 0, SEEK_END) != 0 ||
          CopyMessageFiltered(output.get(), input.get(), mask) != 0 || SyncFile(copyPath.text) != 0) {
        envelope.Reset();
        output.reset();
        id.DeleteFile();
        return stopped();
      }
    }
    if (flags & kListPersonalTo) envelope.jobFlags |= kSendPersonalTo;
    TagListEnvelope(envelope, list);
    std::function<int()> record;
    if (resumable) record = [this, &next]() { return m_progress.Record(next); };
    const int rc = store.StoreReceivedMessage(job.headerFields, systemFlags, envelope, 'A', record);
    if (rc != 0) {
      envelope.Reset();
      if (rc != MainMsgService::kAlreadyStored) id.DeleteFile();
      return stopped();
    }
    progress = next;
    ++stored;
    done += end - first;
    // The sender may start on the first copies while the rest are stored.
    m_site.Sender().Wake();
  }
  if (m_batchHook && m_batchHook(done) != 0) return stopped();
  return 0;
}
