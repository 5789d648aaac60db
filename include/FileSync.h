// Forcing files and folder entries to the disk: a new or renamed file survives a crash only once the
// file and then its folder are synced. ReplaceFile writes a whole file that way.
#pragma once
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The folder of a file's path, without its trailing '/': "/" for a file of the root, "." for a bare
// name.
std::string FolderOfFile(const std::string& path);
// fsync of the file: 0, or -1 with errno set when it cannot be opened or synced.
int SyncFile(const std::string& path);
// fsync of the folder (an empty name is the current folder), which makes the entries of files
// created, renamed or removed in it durable: 0, or -1 with errno set.
int SyncFolder(const std::string& folder);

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

// Installs a hook for the lifetime of the object and restores write(2) after it.
class ScopedFileWriteHook {
 public:
  explicit ScopedFileWriteHook(FileWriteHook hook) { SetFileWriteHook(std::move(hook)); }
  ~ScopedFileWriteHook() { SetFileWriteHook(nullptr); }
  ScopedFileWriteHook(const ScopedFileWriteHook&) = delete;
  ScopedFileWriteHook& operator=(const ScopedFileWriteHook&) = delete;
};

// Tests: while a hook is installed, SyncFile calls it with the file's path after each sync that
// succeeded, on the syncing thread, so that a test sees what a file held when it reached the disk. An
// empty hook removes it.
using FileSyncHook = std::function<void(const std::string& path)>;
void SetFileSyncHook(FileSyncHook hook);

// Installs a sync hook for the lifetime of the object.
class ScopedFileSyncHook {
 public:
  explicit ScopedFileSyncHook(FileSyncHook hook) { SetFileSyncHook(std::move(hook)); }
  ~ScopedFileSyncHook() { SetFileSyncHook(nullptr); }
  ScopedFileSyncHook(const ScopedFileSyncHook&) = delete;
  ScopedFileSyncHook& operator=(const ScopedFileSyncHook&) = delete;
};
