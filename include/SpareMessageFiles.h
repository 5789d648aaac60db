// SpareMessageFiles: empty message files made ahead of need in the SPOOL folder by a thread of their
// own, whose folder entries are synced before any is handed out. A message written into a spare is
// durable with its own file's sync: the folder sync that a new file needs has been done already, a
// batch of files at a time, off the path of the message's acknowledgement.
//
// A spare's modification time is kSpareMark until its first byte is written, so that spares left by
// a process that ended without removing them (empty, that time, held by no record) are told apart
// from a message file that another process has just made.
#pragma once
#include <sys/stat.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "MessageId.h"

class SpareMessageFiles {
 public:
  // seed: the seed of the spares' ids (MessageId::Generate), asked for each batch.
  explicit SpareMessageFiles(std::function<uint32_t()> seed, size_t capacity = 32);
  // Stop().
  ~SpareMessageFiles();
  SpareMessageFiles(const SpareMessageFiles&) = delete;
  SpareMessageFiles& operator=(const SpareMessageFiles&) = delete;

  // Starts the thread that keeps the spares ready and makes this the process's pool, from which
  // MessageFile::Create takes (TakeFromRunning). At most one pool runs in a process: false when
  // another one does.
  bool Start();
  // Ends the thread, stops handing out spares and removes every spare not taken.
  void Stop();

  // A ready spare, when there is one: its id and its open descriptor (read and write) become the
  // caller's. A spare is handed out only while it is still the file at its name (the same device and
  // inode): spares of a SPOOL folder moved away or made anew are dropped (closed, their names left
  // alone), said in the trace, and made again in the folder that is there now. False when none is
  // ready (the caller makes its file itself).
  bool Take(MessageId& id, int& fd);
  // Spares ready now.
  size_t Ready() const;
  // Whether id names a spare not taken yet.
  bool Holds(const MessageId& id) const;

  // Take and Holds of the process's running pool; false when none runs.
  static bool TakeFromRunning(MessageId& id, int& fd);
  static bool RunningHolds(const MessageId& id);

  // Whether the file described is a spare never written: empty, with the mark time.
  static bool IsUnwrittenSpare(const struct stat& st);

  // The modification time of a spare never written (1970-01-01 00:00:01 UTC).
  static constexpr time_t kSpareMark = 1;

  // Test seam: called by the thread after it has made a batch and before it syncs the folder.
  void SetBatchHook(std::function<void(size_t made)> hook);

 private:
  struct Spare {
    MessageId id;
    int fd;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // Whether the spare is still the file at its name.
  static bool AtItsName(const Spare& spare);
  void Run();
  // Makes up to `wanted` spares, syncs the folder and hands them to the ready list: false on a failure
  // (traced; nothing made stays).
  bool MakeBatch(size_t wanted);

  std::function<uint32_t()> m_seed;
  const size_t m_capacity;
  const size_t m_refillBelow;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<Spare> m_ready;
  bool m_stopping = false;
  bool m_running = false;
  std::thread m_thread;
  std::function<void(size_t)> m_batchHook;
  bool m_failing = false;  // the last batch failed (the thread's own)
};
