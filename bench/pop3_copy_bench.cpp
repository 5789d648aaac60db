// POP3 reply copy benchmark: megabytes per second of CopyPOP3Message (the send scanner over a
// message file) into a counting sink, for RETR and TOP, over an in-memory file.
//
//   pop3_copy_bench [message bytes] [rounds]
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchArgs.h"
#include "Ostrel/server/POP3MessageCopy.h"

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "pop3_copy_bench [bytes] [rounds]   (defaults 1000000 20)", 2);
  // Message size is clamped to 1..2^31 bytes (default 1000000) and rounds to 1..1000000 (default
  // 20).
  const size_t bytes = size_t(args.Number(1, 1000000, 1, 1L << 31));
  const int rounds = int(args.Number(2, 20, 1, 1000000));
  std::string message = "From: a@b.example\r\nSubject: bench\r\n\r\n";
  // Each line is 74 copies of one letter plus CRLF, and every 50th line (i = 0, 50, …) starts with
  // "..", so dot-escaped lines are part of the copy. Lines are added until the size reaches bytes,
  // so the result can exceed it by one line.
  for (size_t i = 0; message.size() < bytes; ++i)
    message += (i % 50 == 0 ? ".." : "") + std::string(74, char('a' + i % 26)) + "\r\n";
  message += ".\r\n";
  // An in-memory file keeps disk reads out of the measurement. A short write ends the program with
  // 1.
  const int fd = ::memfd_create("bench", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, message.data(), message.size()) != ssize_t(message.size())) return 1;
  for (int lines : {kPOP3AllLines, 10}) {
    uint64_t size = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      ::lseek(fd, 0, SEEK_SET);
      POP3SizeCounter counter;
      int error = 0;
      if (CopyPOP3Message(fd, "X-UIDL: 0\r\n", lines, counter, &error) != kPOP3CopyDone) return 1;
      size = counter.Size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 1000000 bytes out per copy, 20 rounds in 0.5 s gives 40 copies/s and 40.0 MB/s.
    std::printf("%-6s: %zu-byte message, %llu bytes out, %.0f copies/s, %.1f MB/s out\n",
                lines == kPOP3AllLines ? "RETR" : "TOP 10", message.size(), (unsigned long long)size,
                rounds / seconds, double(size) * rounds / seconds / 1e6);
  }
  ::close(fd);
  return 0;
}
