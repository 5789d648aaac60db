// RETR / TOP reply bodies from stored message files, and their sizes.
#include "Ostrel/server/POP3MessageCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "MailTextScanner.h"
#include "MessageId.h"

int POP3SizeCounter::Write(const char* data, size_t length) {
  // Every line that starts with "." (its first byte after a LF) is counted once.
  size_t i = 0;
  while (i < length) {
    if (m_lineStart && data[i] == '.') ++m_dotLines;
    const void* lf = std::memchr(data + i, '\n', length - i);
    if (!lf) {
      m_lineStart = false;
      break;
    }
    i = size_t(static_cast<const char*>(lf) - data) + 1;
    m_lineStart = true;
  }
  m_bytes += length;
  return 0;
}

uint64_t POP3SizeCounter::Size() const {
  // The terminating ".\r\n" is no part of the message; it is also one of the dot lines.
  if (m_bytes < 3 || m_dotLines == 0) return m_bytes;
  return m_bytes - 3 - (m_dotLines - 1);
}

namespace {

// Hands bytes on to the sink and keeps the last three of them: the end added after a short file
// depends on them.
class TailKeeper {
 public:
  explicit TailKeeper(POP3CopySink& sink) : m_sink(sink) {}
  int Emit(const char* data, size_t length) {
    if (length == 0) return 0;
    m_tail.append(data + (length > 3 ? length - 3 : 0), length > 3 ? 3 : length);
    if (m_tail.size() > 3) m_tail.erase(0, m_tail.size() - 3);
    return m_sink.Write(data, length);
  }
  int Emit(const std::string& bytes) { return Emit(bytes.data(), bytes.size()); }
  // True when the bytes handed on end in a line of a single "." without its line end.
  bool EndsInDotLine() const { return m_tail.size() >= 2 && m_tail.compare(m_tail.size() - 2, 2, "\n.") == 0; }

 private:
  POP3CopySink& m_sink;
  std::string m_tail = "\r\n";
};

// The end of a file that ended before its end line: 0 or the sink's failure.
int EndShortFile(TailKeeper& out) {
  // A last line of a single "." is the end line cut short: its line end completes it. Any other
  // last line gets a line end, an empty line and the end line.
  return out.Emit(out.EndsInDotLine() ? "\r\n" : "\r\n\r\n.\r\n") < 0 ? kPOP3CopySinkError : kPOP3CopyDone;
}

int ReadSome(int fd, char* buffer, size_t size, int* readError) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return int(n);
    if (errno == EINTR) continue;
    if (readError) *readError = errno;
    return -1;
  }
}

// The whole message (RETR): the bytes go on as they are, in runs taken straight from the read
// buffer, but for line ends, which all become CR LF; a line of a single "." is the end line and
// ends the copy. This is the send scanner's copy of all lines, without its work per byte.
int CopyAllLines(int fd, TailKeeper& out, int* readError) {
  enum LineState { kStart, kDotOnly, kOther };
  LineState line = kStart;
  bool crHeld = false;  // a CR ended the previous buffer: its line end is not handed on yet
  char buffer[kPOP3ReadBufferSize];
  for (;;) {
    const int n = ReadSome(fd, buffer, sizeof buffer, readError);
    if (n < 0) return kPOP3CopyReadError;
    if (n == 0) {
      if (crHeld) {
        if (out.Emit("\r\n", 2) < 0) return kPOP3CopySinkError;
        if (line == kDotOnly) return kPOP3CopyDone;
      }
      return EndShortFile(out);
    }
    const char* const data = buffer;
    const size_t end = size_t(n);
    size_t i = 0;     // the next byte to look at
    size_t run = 0;   // the first byte not handed on yet
    // A line end was seen: true when it ended the copy.
    auto lineEnded = [&] {
      if (line == kDotOnly) return true;
      line = kStart;
      return false;
    };
    if (crHeld) {
      crHeld = false;
      if (out.Emit("\r\n", 2) < 0) return kPOP3CopySinkError;
      if (data[0] == '\n') i = run = 1;
      if (lineEnded()) return kPOP3CopyDone;
    }
    while (i < end) {
      const char* lf = static_cast<const char*>(std::memchr(data + i, '\n', end - i));
      const size_t lfAt = lf ? size_t(lf - data) : end;
      const char* cr = static_cast<const char*>(std::memchr(data + i, '\r', lfAt - i));
      const size_t j = cr ? size_t(cr - data) : lfAt;  // the next line end byte, or the end
      if (j > i) line = line == kStart && j - i == 1 && data[i] == '.' ? kDotOnly : kOther;
      if (j == end) break;
      if (data[j] == '\r' && j + 1 < end && data[j + 1] == '\n') {
        i = j + 2;  // CR LF passes as it is
      } else if (data[j] == '\r' && j + 1 == end) {
        if (out.Emit(data + run, j - run) < 0) return kPOP3CopySinkError;
        run = i = end;
        crHeld = true;
        break;
      } else {
        // A bare CR or LF becomes CR LF.
        if (out.Emit(data + run, j - run) < 0 || out.Emit("\r\n", 2) < 0) return kPOP3CopySinkError;
        run = i = j + 1;
      }
      if (lineEnded()) {
        if (out.Emit(data + run, i - run) < 0) return kPOP3CopySinkError;
        return kPOP3CopyDone;
      }
    }
    if (out.Emit(data + run, end - run) < 0) return kPOP3CopySinkError;
  }
}

}  // namespace

int CopyPOP3Message(int fd, const std::string& lead, int lines, POP3CopySink& sink, int* readError) {
  if (readError) *readError = 0;
  TailKeeper out(sink);
  if (out.Emit(lead) < 0) return kPOP3CopySinkError;
  if (lines == kPOP3AllLines) return CopyAllLines(fd, out, readError);
  MailTextScanner scanner;
  int counter = -1;
  auto step = [&](int c) { return scanner.ScanForSend(c, lines, counter); };
  std::string buffer(kPOP3ReadBufferSize, '\0');
  std::string bytes;
  bytes.reserve(kPOP3ReadBufferSize + kPOP3ReadBufferSize / 8);
  for (;;) {
    const int n = ReadSome(fd, buffer.data(), buffer.size(), readError);
    if (n < 0) return kPOP3CopyReadError;
    bytes.clear();
    if (n == 0) {
      // The file ended before its end line.
      const bool ended = step(-1) < 0;
      scanner.TakeAll(bytes);
      if (out.Emit(bytes) < 0) return kPOP3CopySinkError;
      return ended ? kPOP3CopyDone : EndShortFile(out);
    }
    // The scanner queues its output; it is taken once per buffer.
    bool ended = false;
    for (int i = 0; i < n && !ended; ++i) ended = step(static_cast<unsigned char>(buffer[size_t(i)])) < 0;
    scanner.TakeAll(bytes);
    if (out.Emit(bytes) < 0) return kPOP3CopySinkError;
    if (ended) return kPOP3CopyDone;
  }
}

int64_t CountPOP3FileSize(int fd) {
  POP3SizeCounter counter;
  int error = 0;
  if (CopyPOP3Message(fd, std::string(), kPOP3AllLines, counter, &error) != kPOP3CopyDone) {
    errno = error;
    return -1;
  }
  return static_cast<int64_t>(counter.Size());
}

int64_t POP3FileSize(const MessageId& id) {
  char* path = id.FilePath();
  const int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  std::free(path);
  if (fd < 0) return -1;
  const int64_t size = CountPOP3FileSize(fd);
  ::close(fd);
  return size;
}
