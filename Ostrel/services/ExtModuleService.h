// ExtModuleService: programs run for mail to chosen local names, listed in "M_ExternalModules". For
// every message delivered to such a name the program is started (no shell: its argument text is split
// into an argument vector) and fed, on its standard input, the envelope sender's local part and host,
// the recipient's local part and host (each ended by a NUL byte), the stored message file byte for
// byte and a final NUL byte. The feed and the program's run share one time limit; a program still
// running at the limit is ended and the delivery fails.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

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

  explicit ExtModuleService(VirtualAgent& site) : m_site(site) {}
  virtual ~ExtModuleService() = default;
  ExtModuleService(const ExtModuleService&) = delete;
  ExtModuleService& operator=(const ExtModuleService&) = delete;

  // 0 when a module serves that name; 1 for none (or a blank name); -1 table error.
  virtual int ModuleExists(const char* name);
  // Runs the module of the job's recipient local part. 0 the module was started, fed the whole
  // message and ended within the time limit; 1 no module for the name; -1 table error, the program
  // could not be started, the feed failed, or the program was still running at the limit (the job
  // then carries the reply 559 "Launch extern module error.").
  virtual int RunModule(MailSession& job);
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

 private:
  VirtualAgent& m_site;
  std::atomic<int> m_timeLimitMs{kDefaultTimeLimitMs};
};
