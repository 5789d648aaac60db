// Benchmark of the syncs one received message waits for, without the rest of the server: a message
// file of 2 KB written and synced, then a 4 KB append to a log file and its fdatasync (standing in
// for the commit of the message's records), 2000 times in a row, in three ways, turn about:
//   new file + folder: a file made new, its fsync, its folder's fsync, the log's sync;
//   spare:             a spare of SpareMessageFiles (made and its folder synced on its own thread),
//                      its fsync, the log's sync (with none ready: a new file, its folder's sync too);
//   new file alone:    a file made new and its fsync, nothing else.
// Usage: sync_pattern_bench [messages] [rounds] [folder]; prints the milliseconds per message of each
// way in each round. The folder (default: a new one below /var/tmp) is removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "FileSync.h"
#include "MessageId.h"
#include "SiteFolders.h"
#include "SpareMessageFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Log {
  int fd = -1;
  off_t offset = 0;
  // One 4 KB record appended (the log wraps at 4 MB, as a checkpointed write-ahead log is reused).
  bool Append() {
    static const std::string page(4096, 'l');
    if (::pwrite(fd, page.data(), page.size(), offset) != ssize_t(page.size())) return false;
    offset = offset + off_t(page.size()) >= (4 << 20) ? 0 : offset + off_t(page.size());
    return ::fdatasync(fd) == 0;
  }
};

bool WriteAndSync(int fd) {
  static const std::string body(2048, 'm');
  return ::write(fd, body.data(), body.size()) == ssize_t(body.size()) && ::fsync(fd) == 0;
}

// Milliseconds per message of one way, or a negative number when a step failed; *taken: the messages
// that found a spare ready (the others made their file and synced its folder, as the store does).
double Run(int way, long messages, Log& log, SpareMessageFiles& spares, long* taken) {
  const std::string folder = SpoolFolder.substr(0, SpoolFolder.size() - 1);
  std::vector<MessageId> made;
  made.reserve(size_t(messages));
  const Clock::time_point start = Clock::now();
  bool ok = true;
  for (long i = 0; i < messages && ok; ++i) {
    MessageId id;
    int fd = -1;
    const bool spare = way == 1 && spares.Take(id, fd);
    if (spare) ++*taken;
    if (!spare) fd = id.Generate(0x7F000001).CreateNewFile();
    if (fd < 0) return -1;
    made.push_back(id);
    ok = WriteAndSync(fd);
    if (ok && (way == 0 || (way == 1 && !spare))) ok = SyncFolder(folder) == 0;
    if (ok && way != 2) ok = log.Append();
    ::close(fd);
  }
  const double ms =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count() / double(messages);
  for (const MessageId& id : made) id.DeleteFile();
  return ok ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  BenchArgs args(argc, argv, "sync_pattern_bench [messages] [rounds] [folder]", 3);
  const long messages = args.Number(1, 2000, 1, 1000000);
  const long rounds = args.Number(2, 3, 1, 100);
  const bool own = !args.Has(3);
  std::string root = own ? "/var/tmp/sync_pattern_bench." + std::to_string(::getpid()) : args.Text(3);
  std::error_code error;
  std::filesystem::create_directories(root, error);
  SetSiteFolders(root.c_str());
  if (!CreateServerFolders()) {
    std::fprintf(stderr, "sync_pattern_bench: cannot make the folders below %s\n", root.c_str());
    return 1;
  }
  Log log;
  log.fd = ::open((root + "/log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (log.fd < 0) {
    std::perror("sync_pattern_bench: the log file");
    return 1;
  }
  SpareMessageFiles spares([] { return 0x7F000001u; });
  spares.Start();
  const char* names[] = {"new file + folder + log", "spare + log", "new file alone"};
  int rc = 0;
  for (long round = 1; round <= rounds && rc == 0; ++round)
    for (int way = 0; way < 3; ++way) {
      long taken = 0;
      const double ms = Run(way, messages, log, spares, &taken);
      if (ms < 0) {
        std::fprintf(stderr, "sync_pattern_bench: a write or a sync failed in %s\n", root.c_str());
        rc = 1;
        break;
      }
      std::printf("round %ld  %-24s %.3f ms/msg", round, names[way], ms);
      if (way == 1) std::printf("  (%ld of %ld in a spare)", taken, messages);
      std::printf("\n");
      std::fflush(stdout);
    }
  spares.Stop();
  ::close(log.fd);
  ::unlink((root + "/log").c_str());
  if (own) std::filesystem::remove_all(root, error);
  return rc;
}
