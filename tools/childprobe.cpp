// childprobe: a small program the child-process tests start, to see the world as a child sees it.
//   childprobe fds            lists the open descriptors (from /proc/self/fd), one per line
//   childprobe digest         reads its input to the end, prints "<bytes> <fnv1a64 hex>"
//   childprobe flood N        writes N bytes of output first, then does what digest does
//   childprobe echo           copies its input to its output
//   childprobe args A...      prints each argument as "[A]" on a line of its own
//   childprobe signals        prints "SIGPIPE=default|ignored mask=empty|blocked"
//   childprobe exit N         exits with status N without reading
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static bool WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

static int Digest() {
  uint64_t hash = 1469598103934665603ull;
  uint64_t total = 0;
  char buf[65536];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) {
      hash ^= static_cast<unsigned char>(buf[i]);
      hash *= 1099511628211ull;
    }
    total += static_cast<uint64_t>(n);
  }
  std::printf("%llu %016llx\n", static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(hash));
  return n < 0 ? 1 : 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "fds") {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 1;
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      std::printf("%s\n", e->d_name);
    }
    closedir(dir);
    return 0;
  }
  if (mode == "digest") return Digest();
  if (mode == "flood" && argc > 2) {
    size_t n = std::strtoull(argv[2], nullptr, 10);
    std::string block(65536, 'x');
    while (n > 0) {
      size_t k = n < block.size() ? n : block.size();
      if (!WriteAll(block.data(), k)) return 1;
      n -= k;
    }
    std::fflush(stdout);
    return Digest();
  }
  if (mode == "echo") {
    char buf[65536];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0)
      if (!WriteAll(buf, static_cast<size_t>(n))) return 1;
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "signals") {
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    bool empty = true;
    for (int s = 1; s < 32; ++s)
      if (sigismember(&mask, s)) empty = false;
    std::printf("SIGPIPE=%s mask=%s\n", sa.sa_handler == SIG_DFL ? "default" : "ignored",
                empty ? "empty" : "blocked");
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  return 2;
}
