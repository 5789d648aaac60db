// Forcing files and folder entries to the disk: a new or renamed file survives a crash only once the
// file and its folder are synced. ReplaceFile writes a whole file that way; FolderSyncThread syncs a folder
// beside a file's own sync.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// fsync of the file: 0, or -1 with errno set when it cannot be opened or synced.
int SyncFile(const std::string& path);
// fsync of the folder (an empty name is the current folder), which makes the entries of files
// created, renamed or removed in it durable: 0, or -1 with errno set.
int SyncFolder(const std::string& folder);
// Folder syncs made in this process so far (SyncFolder and FolderSyncThread; for benchmarks).
uint64_t FolderSyncsMade();

// Folder syncs beside the caller's own work, on a thread of their own. SyncBeside runs work (the sync
// of a file just written into folder, say) on the calling thread while folder is synced on the
// object's thread, so that the caller waits for the longer of the two syncs rather than for both one
// after the other. Callers that ask while a sync is under way share the next one. The thread is made
// on the first call and ends with the object.
class FolderSyncThread {
 public:
  FolderSyncThread();
  ~FolderSyncThread();
  FolderSyncThread(const FolderSyncThread&) = delete;
  FolderSyncThread& operator=(const FolderSyncThread&) = delete;

  // work's result, once work has returned and the folder's sync has ended. folderSynced: a sync of
  // folder that began after this call was made succeeded. When the thread cannot be made, work runs
  // alone and folderSynced is false (the caller then syncs the folder another way).
  int SyncBeside(const std::string& folder, const std::function<int()>& work, bool& folderSynced);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

struct ReplaceFileOptions {
  // Permission bits of the new file: exactly these when given, else those a new file gets (0666 less
  // the process's umask).
  std::optional<mode_t> mode;
  // Owned by root when the process runs as root (files of an administrators-only place).
  bool rootOwned = false;
  // The new file's name, for a caller that lets one writer at a time replace the file; empty: a
  // unique name beside the file, path + ".new<pid>-<n>".
  std::string tempPath;
};

// Replaces the file at path with bytes so that a crash, a full disk or a reader sees the old file or
// the new one whole, never a cut one: the bytes go to a new file in the same folder, which is synced,
// renamed over the old one, and the folder synced. 0, or -1 with errno set; on failure the new file
// is removed and the old one is left as it was (after a failed folder sync the rename may have taken
// place without being durable yet).
int ReplaceFile(const std::string& path, std::string_view bytes, const ReplaceFileOptions& options = {});

// Removes the new files of ReplaceFile calls (without tempPath) for path that a killed process left
// behind: exactly the names path + ".new<pid>-<n>", never one of this process. Answers how many were
// removed.
int RemoveReplaceFileLeftovers(const std::string& path);

// Tests: while a hook is installed, ReplaceFile writes every new file's bytes through it instead of
// write(2) (path: the file being replaced), so that a test can fill the disk of some files. An empty
// hook restores write(2). Hooks run on the writing threads.
using FileWriteHook = std::function<ssize_t(const std::string& path, int fd, const void* data, size_t size)>;
void SetFileWriteHook(FileWriteHook hook);

// Tests: while a hook is installed, SyncFile and SyncFolder (and the folder syncs of a
// FolderSyncThread) call it with the path in place of the sync, and its result is theirs (0, or -1
// with errno set), so that a test can see which syncs are made in which order and make one fail. An
// empty hook restores the syncs. Hooks run on the syncing threads.
using SyncHook = std::function<int(const std::string& path)>;
void SetSyncHook(SyncHook hook);

// Installs a hook for the lifetime of the object and restores write(2) after it.
class ScopedFileWriteHook {
 public:
  explicit ScopedFileWriteHook(FileWriteHook hook) { SetFileWriteHook(std::move(hook)); }
  ~ScopedFileWriteHook() { SetFileWriteHook(nullptr); }
  ScopedFileWriteHook(const ScopedFileWriteHook&) = delete;
  ScopedFileWriteHook& operator=(const ScopedFileWriteHook&) = delete;
};
