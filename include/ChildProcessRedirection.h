// ChildProcessRedirection: runs a program as a child process whose standard input is a pipe we
// write and whose standard output and standard error share one pipe we may read.
//
// No shell is involved: the argument text is split here into an argument vector (the quoting rules
// of the usual Windows command-line convention, so stored module command lines keep working). All
// our pipe ends are close-on-exec and the child starts with every descriptor above 2 closed, the
// default signal dispositions and an empty signal mask. The child leads a process group of its own,
// so that `Terminate` ends whatever it started as well (a pipeline, a helper it waits for). A child
// is reaped by this object (`Wait`, `Terminate`) or, once the object lets go of a child that still
// runs, by a process-wide reaper, so no zombie is ever left behind. SIGPIPE is ignored in this
// process, so writing to a vanished child is an error result.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

class ChildProcessRedirection {
public:
  ChildProcessRedirection();
  ChildProcessRedirection(const ChildProcessRedirection&) = delete;
  ChildProcessRedirection& operator=(const ChildProcessRedirection&) = delete;

  // Closes the four pipe ends that are open; a child still running is handed to the reaper.
  virtual ~ChildProcessRedirection();
  // Closes every pipe end that is open and forgets them.
  virtual void CloseHandles();
  // Closes the pipes and ends the child's process group: SIGTERM to the group, then SIGKILL to the
  // group once the child has ended or the grace has passed; reaps the child. Always 0.
  virtual int Terminate();
  // Ends the child's process group whether or not the child is still running: a running child is
  // ended with its group as by Terminate; once the child has ended by itself and been reaped (Wait),
  // what it left running in its group gets SIGTERM, then SIGKILL once the group has emptied or the
  // stop grace has passed, waited through SystemPause (a stop cuts it short; a test's pause hook
  // passes it at once). Nothing is signalled when nothing of the group is left. Always 0.
  int EndGroup();
  // Starts programPath with the arguments split from `arguments` (may be null or empty).
  // Non-zero on success; 0 when the program could not be started (no pipe end is left open).
  // environment: "NAME=value" entries the child gets besides this process's environment (an entry
  // replaces an inherited one of the same name); the way to hand a child a secret, which never
  // belongs in its arguments.
  virtual int Launch(const char* programPath, const char* arguments,
                     const std::vector<std::string>& environment = {});
  // Creates the output pipe, then the input pipe; a pipe that fails leaves its ends -1 and calls
  // OnError with the errno.
  virtual void CreatePipes();
  // Hook receiving an errno value when a pipe or the launch fails; empty here.
  virtual void OnError(int error);

  // Our write end of the child's standard input (non-blocking), -1 when none.
  int InputHandle() const { return inputWrite_; }
  // Our read end of the child's standard output and error (non-blocking), -1 when none.
  int OutputHandle() const { return outputRead_; }
  pid_t ProcessId() const { return pid_; }
  // A descriptor that becomes readable when the child ends (a pidfd), -1 when the kernel has none or
  // no child runs. Owned by this object.
  int ProcessHandle() const { return pidfd_; }
  // The command line as the program path, one blank and the argument text (for log lines).
  const std::string& CommandLine() const { return commandLine_; }

  // Writes the whole block to the child's standard input. Output the child produces meanwhile is
  // drained (kept up to the output limit), so a child that writes much before reading its input
  // cannot deadlock us. Returns `size`, or -1 when the input is closed or the child has gone.
  long WriteInput(const void* data, size_t size);
  // Closes our write end of the input pipe so the child sees the end of its input.
  void CloseInput();
  // Reads the child's output up to end of file (the child exits or closes it) and appends to `out`
  // what was drained earlier and what arrives now, up to the output limit. 0, or -1 on error.
  int ReadOutput(std::string& out);
  // How many bytes of the child's output are kept (the rest is read and dropped); 64 KiB at first.
  void SetOutputLimit(size_t bytes) { outputLimit_ = bytes; }

  // How long Terminate waits for the child after SIGTERM before it kills the group (ms).
  static constexpr int kDefaultStopGraceMs = 2000;
  void SetStopGrace(int ms) { stopGraceMs_ = ms; }

  // Waits up to timeoutMs (negative: without limit) for the child to end and reaps it; while it
  // waits, the child's output is read (kept up to the output limit, for ReadOutput), so a child
  // that writes much is never held up by a full pipe. A wait of 0 ms only looks.
  // 0 ended (*exitStatus gets the waitpid status when given), 1 still running, -1 no child.
  int Wait(int* exitStatus, int timeoutMs);

  // Splits an argument text: blanks and tabs separate arguments; double quotes group (and are
  // removed); 2n backslashes before a quote give n backslashes, 2n+1 give n and a literal quote;
  // other backslashes are literal, so "C:\dir\file" stays as it is.
  static std::vector<std::string> SplitArguments(const char* text);

  // Hands our descriptor `ourFd` to the next launched child as its descriptor `childFd`, after the
  // standard redirections; every descriptor above the highest one handed over is closed in the
  // child. `ourFd` must lie above every `childFd` given. The caller keeps and closes `ourFd`.
  void PassDescriptor(int ourFd, int childFd) { passed_.push_back({ourFd, childFd}); }

private:
  bool DrainOutput();
  bool AwaitExit(int timeoutMs);
  // AwaitExit while the output is drained; timeoutMs negative: without limit.
  bool AwaitExitReading(int timeoutMs);
  void ClearProcess();
  void ReleaseChild();

  int outputRead_ = -1;
  int outputWrite_ = -1;
  int inputRead_ = -1;
  int inputWrite_ = -1;
  pid_t pid_ = 0;
  pid_t group_ = 0;  // the child's process group, kept after the child is reaped until EndGroup
  int pidfd_ = -1;
  std::string commandLine_;
  std::string captured_;
  size_t outputLimit_ = 64 * 1024;
  int stopGraceMs_ = kDefaultStopGraceMs;
  struct PassedDescriptor {
    int ourFd;
    int childFd;
  };
  std::vector<PassedDescriptor> passed_;
};

// Children released while still running and not yet reaped (for tests and operators).
size_t PendingChildCount();
// Waits up to timeoutMs for the reaper to have reaped every released child; true when none is left.
bool WaitForReleasedChildren(int timeoutMs);
