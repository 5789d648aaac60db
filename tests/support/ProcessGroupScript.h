// A child that starts a child of its own: a shell script that runs `sleep 600` in the background, writes
// its own pid and the sleeper's ("SHELL SLEEPER") into the file named by its first argument, and waits.
// With ignoreTerm the script (and so the sleeper) ignores SIGTERM. With leaves the script first reads its
// input to its end and exits after starting the sleeper, leaving it running. Also: whether a process has
// ended, and a guard that kills the processes a failed test left behind.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/SpinWait.h"

inline void WriteGroupScript(const std::string& path, bool ignoreTerm = false, bool leaves = false) {
  std::ofstream(path) << "#!/bin/sh\n"
                      << (ignoreTerm ? "trap '' TERM\n" : "") << (leaves ? "cat > /dev/null\n" : "")
                      << "sleep 600 &\n"
                         "echo \"$$ $!\" > \"$1.part\" && mv \"$1.part\" \"$1\"\n"
                      << (leaves ? "exit 0\n" : "wait\n");
  ::chmod(path.c_str(), 0755);
}

// The two pids the script wrote, once the file exists (empty when it did not appear in time).
inline std::vector<pid_t> ReadGroupPids(const std::string& file,
                                        std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  std::vector<pid_t> pids;
  SpinUntil(
      [&] {
        std::ifstream in(file);
        pid_t shell = 0, sleeper = 0;
        if (!(in >> shell >> sleeper)) return false;
        pids = {shell, sleeper};
        return true;
      },
      bound);
  return pids;
}

// No such process, or a zombie that its parent (init, once ours let it go) has not reaped yet.
inline bool ProcessEnded(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool AllEnded(const std::vector<pid_t>& pids,
                     std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  return SpinUntil(
      [&] {
        for (pid_t pid : pids)
          if (!ProcessEnded(pid)) return false;
        return true;
      },
      bound);
}

// Kills what is still running of the pids at the end of the scope, so that a failing test leaves nothing.
struct KillLeftovers {
  std::vector<pid_t>& pids;
  ~KillLeftovers() {
    for (pid_t pid : pids)
      if (pid > 0 && !ProcessEnded(pid)) ::kill(pid, SIGKILL);
  }
};
