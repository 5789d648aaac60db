// POP3MessageCopy: the body of a RETR or TOP reply made from one stored message file. The lines the
// session puts first (X-UIDL, To:), then the file through the send scanner (line ends as CR LF, the
// header and all or n body lines) up to the stored end line, which ends the reply. The same copy
// into a counting sink gives the size LIST and STAT report, so the two never disagree.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Where the copy goes: 0 taken, -1 failed (the copy stops).
class POP3CopySink {
 public:
  virtual ~POP3CopySink() = default;
  virtual int Write(const char* data, size_t length) = 0;
};

// Counts a reply body as the client keeps it: every byte before the terminating "." line, less the
// stuffing dot of each line that starts with ".".
class POP3SizeCounter : public POP3CopySink {
 public:
  int Write(const char* data, size_t length) override;
  // The message's size once a copy has completed (the terminating line included in the input).
  uint64_t Size() const;

 private:
  uint64_t m_bytes = 0;
  uint64_t m_dotLines = 0;
  bool m_lineStart = true;
};

enum POP3CopyResult : int {
  kPOP3CopyDone = 0,        // the reply body is complete, its terminating line included
  kPOP3CopySinkError = -1,  // the sink failed
  kPOP3CopyReadError = -2,  // the file could not be read (errno in *readError); the reply is incomplete
};

// All body lines (RETR).
constexpr int kPOP3AllLines = -2;
// Size of the reads from the message file.
constexpr size_t kPOP3ReadBufferSize = 16384;

class MessageId;

// Copies lead and then the open file fd from its current position. lines: kPOP3AllLines, or the
// number of body lines after the header (TOP). A file that ends before its end line gets
// "\r\n\r\n.\r\n" as its end.
int CopyPOP3Message(int fd, const std::string& lead, int lines, POP3CopySink& sink, int* readError);
// The octets of the open file fd from its current position as RETR sends them, the lead lines left
// out (a reply's size is their length plus this): -1 when it cannot be read (errno kept).
int64_t CountPOP3FileSize(int fd);
// The same for a stored message's file: -1 when it cannot be opened or read.
int64_t POP3FileSize(const MessageId& id);
