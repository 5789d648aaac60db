// The group commit: a queue of waiting changes, the leader that takes them all, syncs their folders
// once, runs them in one transaction and commits once.
#include "GroupCommit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "DatabaseContext.h"
#include "FileSync.h"
#include "MessageId.h"
#include "OutageNotice.h"
#include "TraceLog.h"

namespace GroupCommit {
namespace {

struct Entry {
  const Change* change;
  const std::string* folder;
  bool sync;  // its commit must be synced before it is released
  int result = -1;
  bool skip = false;  // its folder could not be synced: not run
  bool ran = false;
  bool done = false;  // released (read and written under gLock)
};

std::mutex gLock;
std::condition_variable gReleased;
std::vector<Entry*> gQueue;
bool gLeading = false;
// The leaders' one connection, used by one leader at a time (gLeading): its page and statement
// caches stay warm from group to group, where each leader's own would have been made stale by
// the last group's commit on another connection.
DatabaseContext* gCommitContext = nullptr;

std::mutex gHookLock;
std::function<void(size_t)> gHook;

// Said once when no change can be committed (a full or read-only disk, a database held by another
// program past the wait), and once when a commit goes through again.
OutageNotice gOutage("The message store");

// The commit context's last failure, for the notice.
std::string KitFailure() {
  const char* message = XbaseEngine::LastMessage(gCommitContext->kit);
  return message && *message ? message : "the database refuses changes";
}

std::atomic<uint64_t> gGroups{0}, gChanges{0}, gFolderSyncs{0}, gMaxGroup{0}, gUnsyncedGroups{0};

// One change as one level of the calling thread's transaction (the group's, or a transaction of its
// own when none is open): a negative result or a failed commit of the level undoes the change alone.
int RunLevel(const Change& change) {
  gChanges.fetch_add(1, std::memory_order_relaxed);
  // A failure left by an earlier change must not be taken for this one's.
  XbaseEngine::ErrorCode(CurrentDatabaseContext()->kit) = 0;
  MessageTransaction level;
  if (!level.Begun()) return -1;
  const int result = change();
  if (result < 0) {
    level.Rollback();
    return result;
  }
  return level.Commit() == 0 ? result : -1;
}

void RunGroup(std::vector<Entry*>& group) {
  if (!gCommitContext) gCommitContext = NewDatabaseContext();
  DatabaseContextSwitch onCommitContext(gCommitContext);
  {
    std::lock_guard<std::mutex> hold(gHookLock);
    if (gHook) gHook(group.size());
  }
  gGroups.fetch_add(1, std::memory_order_relaxed);
  uint64_t most = gMaxGroup.load(std::memory_order_relaxed);
  while (group.size() > most && !gMaxGroup.compare_exchange_weak(most, group.size())) {
  }

  // Every folder once; a change whose folder cannot be synced is not run.
  std::vector<std::pair<std::string, bool>> folders;
  for (Entry* e : group) {
    if (e->folder->empty()) continue;
    auto it = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == *e->folder; });
    if (it == folders.end()) {
      gFolderSyncs.fetch_add(1, std::memory_order_relaxed);
      const bool ok = SyncFolder(*e->folder) == 0;
      if (!ok) TraceLog(TRACE_CORE, TRACE_ERROR, "Folder sync failed: %s", e->folder->c_str());
      folders.emplace_back(*e->folder, ok);
      it = folders.end() - 1;
    }
    if (!it->second) e->skip = true;  // result stays -1
  }

  // A group of changes that a crash may undo without harm commits without syncing the log; any
  // other change makes the whole group's commit a synced one (which also makes every unsynced
  // commit before it durable).
  const bool sync = std::any_of(group.begin(), group.end(), [](const Entry* e) { return e->sync; });
  if (XbaseEngine::SetOption(gCommitContext->kit, XbaseEngine::Option::SyncCommits, sync ? 1 : 0) != 0) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Group commit: the sync mode cannot be set");
    gOutage.Failed(KitFailure());
    return;  // every result stays -1
  }
  if (!sync) gUnsyncedGroups.fetch_add(1, std::memory_order_relaxed);

  MessageTransaction tx;
  if (!tx.Begun()) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Group commit: no transaction can be begun (%s)", KitFailure().c_str());
    gOutage.Failed(KitFailure());
    return;  // every result stays -1
  }
  int firstFailure = -1;
  for (size_t i = 0; i < group.size(); ++i) {
    Entry* e = group[i];
    if (e->skip) continue;
    e->result = RunLevel(*e->change);
    e->ran = true;
    if (e->result < 0 && firstFailure < 0) firstFailure = static_cast<int>(i);
  }
  if (tx.Commit() == 0) {
    gOutage.Works();
    return;
  }

  // Nothing of the group stayed. The first change that failed failed on its own; any other may have
  // failed (or been undone) through a neighbour, so it is run again alone.
  const std::string failure = KitFailure();
  TraceLog(TRACE_CORE, TRACE_ERROR, "Group commit of %u changes failed (%s); each is tried alone",
           unsigned(group.size()), failure.c_str());
  bool committed = false;
  for (size_t i = 0; i < group.size(); ++i) {
    Entry* e = group[i];
    if (!e->ran || static_cast<int>(i) == firstFailure) continue;
    e->result = RunLevel(*e->change);
    committed = committed || e->result >= 0;
  }
  if (committed)
    gOutage.Works();
  else
    gOutage.Failed(failure);
}

}  // namespace

namespace {

int RunInGroup(const Change& change, const std::string& folder, bool sync) {
  DatabaseContext* context = CurrentDatabaseContext();
  if (XbaseEngine::TransactionDepth(context->kit) > 0) {
    // Inside a transaction of the caller's: its commit is the one that makes the change durable.
    if (!folder.empty() && SyncFolder(folder) != 0) return -1;
    return RunLevel(change);
  }

  Entry self{&change, &folder, sync};
  std::unique_lock<std::mutex> lock(gLock);
  gQueue.push_back(&self);
  gReleased.wait(lock, [&] { return self.done || !gLeading; });
  if (self.done) return self.result;

  // This thread leads: it takes every change waiting now, its own among them.
  gLeading = true;
  std::vector<Entry*> group;
  group.swap(gQueue);
  lock.unlock();
  RunGroup(group);
  lock.lock();
  for (Entry* e : group) e->done = true;
  gLeading = false;
  lock.unlock();
  gReleased.notify_all();
  return self.result;
}

}  // namespace

int Run(const Change& change, const std::string& folder) { return RunInGroup(change, folder, true); }

int RunUnsynced(const Change& change) { return RunInGroup(change, std::string(), false); }

void Close() {
  std::unique_lock<std::mutex> lock(gLock);
  gReleased.wait(lock, [] { return !gLeading; });
  FreeDatabaseContext(gCommitContext);
  gCommitContext = nullptr;
}

Totals Counters() {
  Totals t;
  t.groups = gGroups.load(std::memory_order_relaxed);
  t.changes = gChanges.load(std::memory_order_relaxed);
  t.folderSyncs = gFolderSyncs.load(std::memory_order_relaxed);
  t.maxGroup = gMaxGroup.load(std::memory_order_relaxed);
  t.unsyncedGroups = gUnsyncedGroups.load(std::memory_order_relaxed);
  return t;
}

size_t Waiting() {
  std::lock_guard<std::mutex> hold(gLock);
  return gQueue.size();
}

void SetGroupHook(std::function<void(size_t)> hook) {
  std::lock_guard<std::mutex> hold(gHookLock);
  gHook = std::move(hook);
}

}  // namespace GroupCommit
