// MIMEComposer: headers and multipart frames of generated mail.
#include "MIMEComposer.h"

#include <cstdarg>
#include <cstdlib>

#include "MIMECodecs.h"
#include "RandomNumber.h"
#include "StoreTime.h"
#include "TextUtil.h"

// Written after ten blanks as the second line of the Received block, in WriteGeneratedHeader.
const char* const kQuorvexReceivedWith = "with Quorvex.3 (Quorvex Internet Mail Server) TR0303";

namespace {

// One set of hooks for the whole process, created on first use. SetMIMEComposerSite writes into it
// and HostName and FirstDomain read it.
MIMEComposerSite& Site() {
  static MIMEComposerSite site;
  return site;
}

std::string HostName() {
  auto& s = Site();
  // A hook that is unset and a hook that returns an empty name both lead to "localhost".
  std::string name = s.localHostName ? s.localHostName() : std::string();
  return name.empty() ? std::string("localhost") : name;
}

std::string FirstDomain() {
  auto& s = Site();
  std::string name = s.firstLocalDomain ? s.firstLocalDomain() : std::string();
  // Falls back to the host name, so the Message-ID always has a domain part.
  return name.empty() ? HostName() : name;
}

// A value on one header line: its line breaks are removed so that it cannot start another field.
std::string OneLine(const char* text) {
  // A null text becomes empty, so optional values can be passed straight through.
  std::string s = text ? text : "";
  RemoveLineBreaks(s);
  return s;
}

int Put(FILE* file, const std::string& text) {
  if (!file) return -1;
  // A short write counts as a failure. Nothing is flushed here.
  return std::fwrite(text.data(), 1, text.size(), file) == text.size() ? 0 : -1;
}

}  // namespace

void SetMIMEComposerSite(const MIMEComposerSite& site) {
  auto& s = Site();
  // Only the members that are set replace the current hooks, so a caller can change one hook and
  // keep the other.
  if (site.localHostName) s.localHostName = site.localHostName;
  if (site.firstLocalDomain) s.firstLocalDomain = site.firstLocalDomain;
}

uint32_t RandomWord() { return MessageIdRandom.Next(); }

std::string NewBoundary() {
  unsigned w[6];
  // Only the low 16 bits of each word are kept, so each %04X prints exactly four hex digits.
  for (unsigned& v : w) v = RandomWord() & 0xFFFF;
  return Format("------===QUORVEX===%04X.%04X.%04X.%04X.%04X.%04X===QUORVEX", w[0], w[1], w[2], w[3],
                w[4], w[5]);
}

int WriteMultipartHeader(FILE* file, const char* boundary, const char* type, const char* encoding) {
  std::string text = "MIME-Version: 1.0\r\nContent-Type: ";
  // The ";" ends the type so that the boundary parameter can follow on a folded line that starts
  // with blanks.
  text += type ? OneLine(type) + ";" : std::string("multipart/mixed;");
  text += "\r\n     boundary=\"" + OneLine(boundary) + "\"\r\n";
  if (encoding) text += "Content-Transfer-Encoding: " + OneLine(encoding) + "\r\n";
  return Put(file, text);
}

int WritePartHeader(FILE* file, const char* boundary, const char* type, const char* encoding,
                    const char* description, const char* disposition) {
  // The leading CRLF puts the delimiter on its own line after the body before it. The empty line
  // at the end separates the part's fields from its body.
  std::string text = "\r\n--" + OneLine(boundary) + "\r\n";
  if (type) text += "Content-Type: " + OneLine(type) + "\r\n";
  if (encoding) text += "Content-Transfer-Encoding: " + OneLine(encoding) + "\r\n";
  if (description) text += "Content-Description: " + OneLine(description) + "\r\n";
  if (disposition) text += "Content-Disposition: " + OneLine(disposition) + "\r\n";
  text += "\r\n";
  return Put(file, text);
}

int WriteClosingBoundary(FILE* file, const char* boundary) {
  // The same delimiter with "--" appended ends the multipart body.
  return Put(file, "\r\n--" + OneLine(boundary) + "--\r\n");
}

int WriteGeneratedHeader(FILE* file, uint32_t& headerFlags, uint32_t msgId1, uint32_t msgId2,
                         uint32_t msgId3, const char* displayName, const char* fromLocal,
                         const char* fromHost, const char* toLocal, const char* toHost,
                         const char* subject) {
  // FormatMailDate returns a string that the caller frees. It is copied first and freed before any
  // later step can return.
  char* mailDate = FormatMailDate();
  if (!mailDate) return -1;
  const std::string date = mailDate;
  std::free(mailDate);
  const std::string host = HostName();
  std::string text;
  // The address in the Received line is always written as 127.0.0.1.
  text += Format("Received: From %s by %s [%d.%d.%d.%d]\r\n", OneLine(fromHost).c_str(),
                 host.c_str(), 127, 0, 0, 1);
  text += std::string(10, ' ') + kQuorvexReceivedWith + "\r\n";
  // Three 32-bit words printed as 24 hex digits. The same digits form the Message-ID's local part
  // below.
  text += Format("          msgid %08X%08X%08X ; %s\r\n", msgId1, msgId2, msgId3, date.c_str());
  // With bit 0x01 set, no Message-ID line is written.
  if (!(headerFlags & 0x01))
    text += Format("Message-ID: <%08X%08X%08X@%s>\r\n", msgId1, msgId2, msgId3,
                   FirstDomain().c_str());
  text += "Date: " + date + "\r\n";
  if (!IsBlank(fromLocal)) {
    if (!IsBlank(displayName))
      text += "From: " + OneLine(displayName) + " <" + OneLine(fromLocal) + "@" +
              OneLine(fromHost) + ">\r\n";
    else
      text += "From: <" + OneLine(fromLocal) + "@" + OneLine(fromHost) + ">\r\n";
  } else {
    // With no sender local part, the From is MAILER-DAEMON at this host, whatever fromHost holds.
    text += "From: Mail Delivery Subsystem <MAILER-DAEMON@" + host + ">\r\n";
  }
  if (!IsBlank(toLocal)) {
    text += "To: <" + OneLine(toLocal) + "@" + OneLine(toHost) + ">\r\n";
    // The 0x20 and 0x10 bits are set while the text is built, before Put runs.
    headerFlags |= 0x20;
  }
  if (!IsBlank(subject)) {
    text += "Subject: " + OneLine(subject) + "\r\n";
    headerFlags |= 0x10;
  }
  return Put(file, text);
}
