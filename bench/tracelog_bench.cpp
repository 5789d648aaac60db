// Benchmark of the trace log: lines per second through TraceLog into the day's file from 1, 4 and
// 16 threads, and the cost of a line the masks filter out. Usage: tracelog_bench [lines] [folder].
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchArgs.h"
#include "TraceLog.h"

namespace {

// Each of the threads writes linesPerThread lines at the given level; the time covers the joins
// and TraceLogFlush, so it includes the flush and not only the queueing.
double Run(int threads, int linesPerThread, uint32_t level) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([=] {
      for (int i = 0; i < linesPerThread; ++i)
        TraceLog(TRACE_SMTP_SERVER, level, "RCPT TO:<user%d@example.com> from thread %d", i, t);
    });
  for (auto& w : workers) w.join();
  TraceLogFlush(600000);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "tracelog_bench [lines] [folder]   (defaults 400000, a new folder)", 2);
  const int lines = int(args.Number(1, 400000, 1, 100000000));
  std::string folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a
    // literal pointer.
    char tmpl[] = "/tmp/qvtracebench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    folder = tmpl;
  }
  // The folder is given as a path prefix, so it needs its trailing '/'.
  folder += "/";
  SetTraceLogPath(folder.c_str());
  StartTraceLog();
  SetTraceLogEnabled(true);
  TraceLogFlush();
  SetTraceMasks(0xFFFFFFFFu, TRACE_ERROR | TRACE_INFO);

  for (int threads : {1, 4, 16}) {
    // Each thread gets lines / threads, rounded down: 400000 over 16 threads gives 25000 each.
    double s = Run(threads, lines / threads, TRACE_INFO);
    std::printf("written  %2d threads: %8d lines in %.3f s, %10.0f lines/s\n", threads, lines, s, lines / s);
  }
  // TRACE_DETAIL is outside the level mask set above, so these lines are dropped by the masks.
  double s = Run(4, lines / 4, TRACE_DETAIL);
  std::printf("filtered  4 threads: %8d lines in %.3f s, %10.0f lines/s\n", lines, s, lines / s);
  std::printf("log file: %s (%ju bytes)\n", TraceLogFileName().c_str(),
              static_cast<uintmax_t>(std::filesystem::file_size(TraceLogFileName())));
  // Only a folder made here is removed; a folder named by the caller stays.
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
