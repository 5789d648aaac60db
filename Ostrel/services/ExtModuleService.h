// ExtModuleService: programs run for mail to chosen local names, listed in "M_ExternalModules". For
// every message delivered to such a name the program is started (no shell: its argument text is split
// into an argument vector) and fed, on its standard input, the envelope sender's local part and host,
// the recipient's local part and host (each ended by a NUL byte), the stored message file byte for
// byte and a final NUL byte. The feed and the program's run share one time limit; a program still
// running at the limit is ended and the delivery fails.
//
// A module runs as the leader of a process group of its own, and what it started goes with it: at the
// time limit and at the site's stop the whole group is ended (SIGTERM, then SIGKILL after a grace).
// Modules run on the sender's delivery workers, so they may hold only part of them at once (Share: half
// the sender's bound, at least 1): a job for a module when every place is taken waits its turn, before
// any other mail service has seen it, without a try counted; so does a job whose module the stop ended.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "ExtModuleBase.h"

class ChildProcessRedirection;
class MailSession;
class VirtualAgent;

class ExtModuleService {
 public:
  // The time a module has to take its input and end, from its start.
  static constexpr int kDefaultTimeLimitMs = 5 * 60 * 1000;
  // The block size of the message feed.
  static constexpr size_t kFeedBlock = 8192;
  // Result of RunModule and TakePlace: the module does not run now and nothing is recorded on the job;
  // the job waits its turn (every place is taken, or the site stops).
  static constexpr int kWaitTurn = 2;
  // How long Stop waits for the running modules to be ended.
  static constexpr int kStopWaitMs = 10000;

  explicit ExtModuleService(VirtualAgent& site);
  virtual ~ExtModuleService();
  ExtModuleService(const ExtModuleService&) = delete;
  ExtModuleService& operator=(const ExtModuleService&) = delete;

  // 0 when a module serves that name; 1 for none (or a blank name); -1 table error.
  virtual int ModuleExists(const char* name);
  // Runs the module of the job's recipient local part, in the place this thread holds (TakePlace) or
  // in one it takes now. 0 the module was started, fed the whole message and ended within the time
  // limit; 1 no module for the name; kWaitTurn no place is free, or the site's stop came first or ended
  // the module; -1 table error, the program could not be started, the feed failed, or the program was
  // still running at the limit (the job then carries the reply 559 "Launch extern module error.").
  virtual int RunModule(MailSession& job);
  // When a module serves the job's recipient, takes one of the places for this thread's next RunModule
  // (which gives it back). 0 taken; 1 no module for the name; kWaitTurn no place is free, or the site
  // stops; -1 table error.
  virtual int TakePlace(MailSession& job);
  // Gives back the place this thread took and has not run a module in; nothing when it holds none.
  virtual void ReleasePlace();
  // Writes the four envelope texts, the message file and the final NUL byte. 0, or -1 when the
  // message file cannot be opened, a write fails or the time limit passes.
  virtual int FeedMessage(MailSession& job, ChildProcessRedirection& child);
  // Writes the text (when not empty), then a NUL byte; 0 when the text could not be written, else
  // WriteByte's result.
  virtual int WriteString(ChildProcessRedirection& child, const char* text);
  // Writes one byte: 1, or -1 on failure or when the time limit has passed.
  virtual int WriteByte(ChildProcessRedirection& child, uint8_t byte);

  // The time limit of one module's feed and run in milliseconds (tests shorten it).
  void SetTimeLimit(int ms) { m_timeLimitMs = ms; }
  // How many modules may run at once: half the sender's bound, at least 1.
  uint32_t Share();
  // Places taken now, and module processes running now.
  uint32_t PlacesTaken();
  uint32_t Running();

  // The site's stop: ends every module running now with its process group, refuses new ones until
  // Start, and waits up to kStopWaitMs for the running ones to be ended.
  void Stop();
  // The site's start: modules run again.
  void Start();

 private:
  // Waits on the running module: its end, its output, the deadline and the stop.
  enum class End { kItself, kTimeLimit, kStop };
  End AwaitEnd(ChildProcessRedirection& child);
  long WriteBlock(ChildProcessRedirection& child, const void* data, size_t size);
  bool Stopping();
  // A place for a module of that name, under the lock; false when none is free or the site stops.
  bool TakeSlot(const std::string& name);
  void GiveSlot();
  // Counts a module about to start; false once the stop has come.
  bool ChildStarting();
  void ChildEnded();

  VirtualAgent& m_site;
  std::atomic<int> m_timeLimitMs{kDefaultTimeLimitMs};
  int m_stopEvent = -1;  // readable from Stop to Start
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint32_t m_places = 0;
  uint32_t m_running = 0;
  bool m_stopping = false;
};
