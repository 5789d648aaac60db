// MIMEComposer: the writer of the header block, the MIME header and the multipart frame of every
// message that the server generates itself (notices, bounces, list copies, document mail-backs).
// Each writer appends to an open file and returns 0, or -1 at the first failed write.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// Line 2 of the Received block of generated mail (and of received mail), after ten blanks.
extern const char* const kQuorvexReceivedWith;

// What the composer needs from the running server. The server object sets these at start; until it
// does, the host name is "localhost" and the first local domain is the host name.
struct MIMEComposerSite {
  std::function<std::string()> localHostName;     // LocalHostName
  std::function<std::string()> firstLocalDomain;  // the first entry of LocalDomainList
};
// Replaces the hooks (null members keep their defaults). Called at start, before other threads run.
void SetMIMEComposerSite(const MIMEComposerSite& site);

// The next value of MessageIdRandom.
uint32_t RandomWord();
// "------===QUORVEX===%04X.%04X.%04X.%04X.%04X.%04X===QUORVEX" from six random 16-bit words.
std::string NewBoundary();

// MIME-Version, Content-Type (the given type or multipart/mixed) with the boundary parameter, and
// Content-Transfer-Encoding when one is given.
int WriteMultipartHeader(FILE* file, const char* boundary, const char* type, const char* encoding);
// "\r\n--boundary\r\n", then each given field of Content-Type, Content-Transfer-Encoding,
// Content-Description and Content-Disposition, then the empty line.
int WritePartHeader(FILE* file, const char* boundary, const char* type, const char* encoding,
                    const char* description, const char* disposition);
// "\r\n--boundary--\r\n".
int WriteClosingBoundary(FILE* file, const char* boundary);
// The Received block, Message-ID (unless headerFlags has 0x01), Date, From, To and Subject of a
// generated message. Writing To adds 0x20 and writing Subject 0x10 to headerFlags.
int WriteGeneratedHeader(FILE* file, uint32_t& headerFlags, uint32_t msgId1, uint32_t msgId2,
                         uint32_t msgId3, const char* displayName, const char* fromLocal,
                         const char* fromHost, const char* toLocal, const char* toHost,
                         const char* subject);
