// RETR / TOP reply bodies from stored message files, and their sizes.
#include "Ostrel/server/POP3MessageCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "MailTextScanner.h"
#include "MessageId.h"

int POP3SizeCounter::Write(const char* data, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (m_lineStart && data[i] == '.') ++m_dotLines;
    m_lineStart = data[i] == '\n';
  }
  m_bytes += length;
  return 0;
}

uint64_t POP3SizeCounter::Size() const {
  // The terminating ".\r\n" is no part of the message; it is also one of the dot lines.
  if (m_bytes < 3 || m_dotLines == 0) return m_bytes;
  return m_bytes - 3 - (m_dotLines - 1);
}

int CopyPOP3Message(int fd, const std::string& lead, int lines, POP3CopySink& sink, int* readError) {
  if (readError) *readError = 0;
  // The last bytes handed to the sink: the end added after a short file depends on them.
  std::string tail = "\r\n";
  auto emit = [&](const std::string& bytes) {
    if (bytes.empty()) return 0;
    tail += bytes.size() >= 3 ? bytes.substr(bytes.size() - 3) : bytes;
    if (tail.size() > 3) tail.erase(0, tail.size() - 3);
    return sink.Write(bytes.data(), bytes.size());
  };
  if (emit(lead) < 0) return kPOP3CopySinkError;
  MailTextScanner scanner;
  int counter = -1;
  auto step = [&](int c) { return scanner.ScanForSend(c, lines, counter); };
  std::string buffer(kPOP3ReadBufferSize, '\0');
  std::string out;
  out.reserve(kPOP3ReadBufferSize + kPOP3ReadBufferSize / 8);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (readError) *readError = errno;
      return kPOP3CopyReadError;
    }
    out.clear();
    if (n == 0) {
      // The file ended before its end line.
      const bool ended = step(-1) < 0;
      scanner.TakeAll(out);
      if (emit(out) < 0) return kPOP3CopySinkError;
      if (ended) return kPOP3CopyDone;
      // A last line of a single "." is the end line cut short: its line end completes it. Any
      // other last line gets a line end, an empty line and the end line.
      const bool dotLine = tail.size() >= 2 && tail.compare(tail.size() - 2, 2, "\n.") == 0;
      return emit(dotLine ? "\r\n" : "\r\n\r\n.\r\n") < 0 ? kPOP3CopySinkError : kPOP3CopyDone;
    }
    // The scanner queues its output; it is taken once per buffer.
    bool ended = false;
    for (ssize_t i = 0; i < n && !ended; ++i) ended = step(static_cast<unsigned char>(buffer[size_t(i)])) < 0;
    scanner.TakeAll(out);
    if (emit(out) < 0) return kPOP3CopySinkError;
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
