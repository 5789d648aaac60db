// GroupCommit: the table changes of many threads carried by one commit. A thread hands in its change
// and waits; one of the waiting threads (the leader) syncs every folder the group needs once, runs
// the changes one after another in one transaction of the group commit's own database context
// (each change a nested level of it, so a change that fails is undone alone), commits once, and
// releases every waiter with its own change's result. Durability is that of a commit of one's own:
// Run returns only after the change is on disk, or reports that it is not.
//
// A change runs on the leader's thread: it must use the table layer only (no thread-local state of
// its caller) and keep the side effects that must follow the commit (wakes, notices) to its caller.
// A caller already inside a transaction runs its change at once as a nested level of that one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace GroupCommit {

using Change = std::function<int()>;

// Runs change in the next group. folder, when not empty, is synced (once for the whole group) before
// the group's transaction begins. The change's result (a negative one rolls back its own level
// only); -1 when the folder could not be synced or the change could not be committed. When the
// group's commit fails, every change that may have failed through a neighbour is run again alone,
// in a transaction of its own, so that one change's fault fails only its own caller.
int Run(const Change& change, const std::string& folder = std::string());

// Runs change as Run does, for a change that a crash may undo without harm (a job's take: every
// taken job is given back at the next open anyway). A group of such changes alone commits without
// waiting for the log's sync; a group that also carries a change of Run is synced as a whole.
int RunUnsynced(const Change& change);

// Closes the group commit's connection (at the end of a site, once its threads have stopped); the
// next group opens a new one.
void Close();

// What the groups have done in this process, for benchmarks and tests.
struct Totals {
  uint64_t groups = 0;       // commits of a group
  uint64_t changes = 0;      // changes run (a change run again alone counts twice)
  uint64_t folderSyncs = 0;  // folder syncs made
  uint64_t maxGroup = 0;     // the most changes one group carried
  uint64_t unsyncedGroups = 0;  // commits of a group of RunUnsynced changes alone (no log sync)
};
Totals Counters();
// How many changes wait for the next group now.
size_t Waiting();

// Test seam: called by a leader with the number of changes it has taken, before their folders are
// synced and their transaction begins (null: none).
void SetGroupHook(std::function<void(size_t changes)> hook);

}  // namespace GroupCommit
