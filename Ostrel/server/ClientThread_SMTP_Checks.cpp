// ClientThread_SMTP: the checks of the dialogue and of the message: the peer and sender rules of
// MAIL, the recipients of RCPT with their mailbox space, and the class's checks of a received
// message (From and recipients against the envelope, header rules, attachments, virus scan).
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "DnsQuestions.h"
#include "MIMEMail.h"
#include "MappedFile.h"
#include "TextUtil.h"
#include "TraceLog.h"
#include "WinsockApi.h"
#include "Ostrel/server/ClientThread_SMTP.h"
#include "Ostrel/server/SMTPDataReceiver.h"

namespace {

constexpr char kInternalError[] = "Requested command terminated by internal processing error";
// Aliases followed from one recipient, as many as a job's routing cycles.
constexpr int kMaxAliasHops = 20;

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool ContainsNoCase(const std::u16string& text, const std::u16string& part) {
  if (part.empty()) return false;
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(),
                        [](char16_t a, char16_t b) { return LowerAscii(a) == LowerAscii(b); });
  return it != text.end();
}

bool IsPostmaster(const EMailAddr& address) {
  return address.LocalPart() && strcasecmp(address.LocalPart(), "postmaster") == 0;
}

}  // namespace

const char* ClientThread_SMTP::FindArgument(const char* args) {
  const char* open = args ? std::strchr(args, '<') : nullptr;
  if (!open) Reply("501 Bad or missing parameter");
  return open;
}

int ClientThread_SMTP::OnMail(const char* args) {
  // Peer rules: a host name counts only when it resolves back to the peer.
  if (m_peerNameConfirmed) m_policy.ruleFlags |= kRuleHostName;
  if (!m_policy.Passes(kClassRequireHostName)) {
    // A name that could not be looked up now may well be there: the peer comes back.
    Reply(m_peerNameLookup == kDnsFailed
              ? "421 Cannot look up your hostname for reverse lookup now, try again later"
              : "500 You must have a valid hostname for reverse lookup");
    return kEndSession;
  }
  if (m_policy.policy.flags & kClassRefuseAll) {
    Reply("502 Access Denied");
    return kEndSession;
  }

  const char* path = FindArgument(args);
  if (!path) return 0;
  switch (m_envelope.sender.SetPath(path)) {
    case EMailAddr::PathOk:
      break;
    case EMailAddr::PathSourceRoute:
      return Reply("501 Relay not supported");
    case EMailAddr::PathNull:
      m_envelope.sender.Clear();
      m_nullSender = true;
      break;
    default:
      return Reply("501 Syntax error");
  }
  m_policy.ruleFlags |= kRuleAllLocal;

  if (m_nullSender) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "[From <>]");
    if (m_policy.Allows(kClassRefuseRelay) && !m_policy.Passes(kClassRefuseNullSender)) {
      m_nullSender = false;
      return ReplyError("501 No originator error");
    }
    m_state = kHaveSender;
    return Reply("250 No originator ok");
  }

  const std::string sender = AddressText(m_envelope.sender);
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "[From <%s>]", sender.c_str());
  const int flags = m_services->LookupRecipient(m_envelope.sender);
  if (m_policy.Allows(kClassRefuseRelay) && (flags & SMTPSessionServices::kLookupError)) {
    m_envelope.sender.Clear();
    return ReplyCode(451, kInternalError);
  }
  if (m_policy.Allows(kClassRefuseRelay) &&
      (flags == SMTPSessionServices::kLocalDomain || (flags & SMTPSessionServices::kToPostmaster))) {
    m_envelope.sender.Clear();
    return Reply(Format("503 Invalid local mailbox <%s>.", sender.c_str()).c_str());
  }
  if (!(flags & SMTPSessionServices::kLocalDomain) && m_policy.Allows(kClassValidateSenderDomain)) {
    const int domain = m_services->DomainResolves(m_envelope.sender.Host());
    if (domain != kDnsFound) {
      m_envelope.sender.Clear();
      // Only DNS's word that the domain is not there refuses for good; a lookup that failed asks
      // the client to come back.
      if (domain == kDnsNone)
        return Reply(Format("553 <%s>... Domain of sender address does not exist", sender.c_str()).c_str());
      return Reply(Format("451 <%s>... Domain of sender address cannot be checked now, try again later",
                          sender.c_str())
                       .c_str());
    }
  }
  m_policy.ruleFlags |= kRuleSender;
  m_state = kHaveSender;
  return Reply(Format("250 <%s>... Sender ok", sender.c_str()).c_str());
}

int ClientThread_SMTP::OnRcpt(const char* args) {
  // The limit counts the RCPT commands parsed in the session; the one that would pass it is refused.
  if (m_policy.policy.maxRecipients != 0 && m_policy.policy.maxRecipients != kNoLimit &&
      m_rcptCount >= m_policy.policy.maxRecipients)
    return ReplyError("501 Too many receivers");
  const char* path = FindArgument(args);
  if (!path) return 0;
  MailReciver* recipient = nullptr;
  const int parsed = m_envelope.AddRecipientPath(path, &recipient);
  TraceLog(TRACE_SMTP_SERVER, TRACE_INFO, "[To %s]", path);
  if (parsed != EMailAddr::PathOk)
    return ReplyError(parsed == EMailAddr::PathSourceRoute ? "501 Relay not supported" : "501 Syntax error");
  ++m_rcptCount;

  // A recipient whose mailbox was named before in the transaction is accepted once: the message
  // goes to that mailbox once.
  if (NamedBefore(*recipient)) {
    const std::string text = Format("250 <%s>... Recipient ok", AddressText(*recipient).c_str());
    m_envelope.recipients.Remove(recipient, true);
    return Reply(text.c_str());
  }

  // A refused recipient leaves the transaction as it was before it.
  const uint32_t ruleFlags = m_policy.ruleFlags;
  const uint32_t smallest = m_smallestSpace;
  const std::string smallestMailbox = m_smallestMailbox;
  auto refuse = [&]() {
    m_envelope.recipients.Remove(recipient, true);
    m_policy.ruleFlags = ruleFlags;
    m_smallestSpace = smallest;
    m_smallestMailbox = smallestMailbox;
  };

  const int flags = m_services->LookupRecipient(*recipient);
  if (flags & SMTPSessionServices::kLookupError) {
    refuse();
    return ReplyCode(451, kInternalError);
  }
  if (flags & SMTPSessionServices::kLocalDomain) {
    // Mail to a postmaster that has neither a mailbox nor an address would only come back to its
    // sender, who is unchecked until a login: it is refused here instead.
    const bool nowhere = !(flags & SMTPSessionServices::kNameExists) ||
                         (IsPostmaster(*recipient) && m_authUser.empty() && !m_services->PostmasterReachable());
    if (nowhere) {
      refuse();
      return Reply("503 No such mailbox");
    }
    if (!(flags & SMTPSessionServices::kVirtualHost)) {
      const int quota = CheckMailboxQuota(*recipient);
      if (quota != 0) {
        refuse();
        return quota < 0 ? kEndSession : 0;
      }
    }
  } else {
    m_policy.ruleFlags &= ~kRuleAllLocal;
  }
  if (m_policy.Passes(kClassRefuseRelay)) {
    m_state = kHaveRecipient;
    return Reply(Format("250 <%s>... Recipient ok", AddressText(*recipient).c_str()).c_str());
  }
  refuse();
  return ReplyError(550, "Denied to relay email.");
}

bool ClientThread_SMTP::NamedBefore(const MailReciver& recipient) {
  // The transaction's first recipient starts the kept answers afresh.
  if (m_envelope.recipients.Head() && m_envelope.recipients.Head()->element == &recipient)
    m_mailboxOf.clear();
  const std::string mailbox = MailboxOf(recipient);
  for (auto* node = m_envelope.recipients.Head(); node; node = node->next) {
    if (node->element != &recipient && MailboxOf(*node->element) == mailbox) return true;
  }
  return false;
}

std::string ClientThread_SMTP::MailboxOf(const EMailAddr& address) {
  const std::string text = address.ToString();
  if (auto kept = m_mailboxOf.find(text); kept != m_mailboxOf.end()) return kept->second;
  // Local delivery follows an alias on another routing cycle; an alias of an alias as far as that
  // goes. A circle of aliases ends wherever the bound leaves it (its mail loops in any case).
  std::string mailbox = text;
  EMailAddr at(address);
  for (int hop = 0; hop <= kMaxAliasHops && m_services->IsSiteDomain(at.Host()); ++hop) {
    // The site's domain, "localhost" and the server's address literal name one mailbox; the "@"
    // first keeps the name apart from any whole address.
    mailbox = std::string("@") + (at.LocalPart() ? at.LocalPart() : "");
    EMailAddr target;
    if (m_services->ResolveAlias(at.LocalPart(), target) != 0 || target.IsEmpty()) break;
    at = target;
    mailbox = at.ToString();
  }
  m_mailboxOf.emplace(text, mailbox);
  return mailbox;
}

int ClientThread_SMTP::CheckMailboxQuota(const MailReciver& recipient) {
  if (!m_services->MailboxChecks()) return 0;
  const char* name = recipient.LocalPart();
  int32_t userFlag = 0;
  int64_t space = -1;
  const int rc = m_services->MailboxSpace(name, &space, &userFlag);
  if (rc == 1) return 0;  // no such account: nothing to check
  if (rc != 0) return ReplyCode(451, kInternalError) < 0 ? kEndSession : 1;
  if (userFlag & 0x1) return Reply(Format("503 Mailbox <%s> is disabled", name).c_str()) < 0 ? kEndSession : 1;
  const uint32_t left = space < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(std::min<int64_t>(space, 0xFFFFFFFF));
  if (left < m_smallestSpace) {
    m_smallestSpace = left;
    m_smallestMailbox = name;
  }
  if (left < kMinimumSpace)
    return Reply(Format("552 Mailbox <%s> disk quota exceed", m_smallestMailbox.c_str()).c_str()) < 0 ? kEndSession
                                                                                                      : 1;
  return 0;
}

int ClientThread_SMTP::CheckMessage(uint32_t foundMask, bool& held, std::string& text) {
  held = false;
  const uint32_t flags = m_policy.policy.flags;
  MessageFile* file = m_envelope.File();
  if (!file) return 200;
  HeapText path(file->Id().FilePath());
  int step = 0;
  try {
    MIMEStandardHeaders headers;
    if ((flags & kClassFromMatchesSender) || !(flags & kClassAllowBcc) || (flags & kClassHeaderRules)) {
      try {
        MappedFile mapped;
        mapped.Open(path ? path.get() : "");
        const char* begin = reinterpret_cast<const char*>(mapped.Begin());
        MIMEMail<const char*> mail(begin, begin + mapped.Size());
        mail.FindHeaderEnd();
        mail.ExtractHeaders();
        headers = mail.headers();
      } catch (const std::exception& e) {
        // A message whose header cannot be read must not skip its checks: the client tries again.
        TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "Unexpected internal error with extract header: %s", e.what());
        text = kInternalError;
        return 451;
      }
      if (!(foundMask & SMTPDataReceiver::kFrom)) headers.From.clear();  // ours, from MAIL FROM
    }
    step = 2;
    if (flags & kClassFromMatchesSender) {
      if (!m_envelope.sender.IsEmpty()) {
        const std::u16string sender = m_envelope.sender.ToWide();
        if (ContainsNoCase(headers.From, sender) || ContainsNoCase(headers.ReplyTo, sender))
          m_policy.ruleFlags |= kRuleFromMatches;
      }
      if (!m_policy.Passes(kClassFromMatchesSender)) {
        text = "The 'From' field is inconsistent with MAIL FROM command";
        return 500;
      }
    }
    step = 3;
    if (!(flags & kClassAllowBcc)) {
      for (auto* node = m_envelope.recipients.Head(); node; node = node->next) {
        const std::u16string address = node->element->ToWide();
        if (!ContainsNoCase(headers.To, address) && !ContainsNoCase(headers.CC, address)) {
          text = "The 'TO' and 'CC' field is inconsistent with RCPT TO command";
          return 500;
        }
      }
    }
    step = 4;
    if (flags & kClassHeaderRules) {
      const int code = CheckHeaderRules();
      if (code != 200) {
        // 451: the header could not be read, or a rule could not be decided for it; the client tries again.
        text = code == 451 ? "Mail header cannot be checked now. Try again later."
                           : "Mail header contains forbidden string pattern.";
        return code;
      }
    }
    const uint64_t threshold = m_services->ScanOnlineThreshold();
    const uint64_t size = file->Id().FileSize();
    step = 5;
    if (flags & kClassRemoveAttachments) {
      if (size > threshold) {
        held = true;
      } else {
        const int code = RemoveAttachments();
        if (code != 200) {
          text = "Removing attachments failed.";
          return code;
        }
      }
    }
    step = 6;
    if ((flags & kClassScanVirus) && !held) {
      if (size > threshold) {
        held = true;
      } else {
        const int code = ScanAttachments();
        if (code != 200) {
          text = "Blocked by antivirus module.";
          return code;
        }
      }
    }
    return 200;
  } catch (const std::exception& e) {
    // A check that could not run must not let the message through unchecked.
    TraceLog(TRACE_SMTP_SERVER, TRACE_ERROR, "%s at step %d",
             (std::string("Unexpected internal error: ") + e.what()).c_str(), step);
    text = kInternalError;
    return 451;
  } catch (...) {
    TraceLog(TRACE_SMTP_SERVER, TRACE_FATAL, "Unexpected internal error without reason");
    text = kInternalError;
    return 451;
  }
}

namespace {

// Without waiting: true when the client closed or reset the connection (it waits for no reply then).
bool PeerHasClosed(SocketObject* socket) {
  const int handle = SocketObject::SafeHandle(socket);
  if (handle < 0) return true;
  pollfd p{handle, POLLIN | POLLRDHUP, 0};
  return Winsock().poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

// The content filter's checks of the message file.
int ClientThread_SMTP::CheckHeaderRules() {
  HeapText path(m_envelope.File()->Id().FilePath());
  // The check ends when the client has gone or the site stops: nobody waits for its answer.
  return m_services->CheckHeaderRules(path.get(), [this] { return !Stopping() && !PeerHasClosed(Socket()); });
}

int ClientThread_SMTP::RemoveAttachments() {
  HeapText path(m_envelope.File()->Id().FilePath());
  return m_services->RemoveAttachments(path.get());
}

int ClientThread_SMTP::ScanAttachments() {
  HeapText path(m_envelope.File()->Id().FilePath());
  return m_services->ScanAttachments(path.get());
}
