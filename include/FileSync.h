// Forcing files and folder entries to the disk: a new or renamed file survives a crash only once the
// file and then its folder are synced.
#pragma once
#include <string>

// fsync of the file: 0, or -1 with errno set when it cannot be opened or synced.
int SyncFile(const std::string& path);
// fsync of the folder (an empty name is the current folder), which makes the entries of files
// created, renamed or removed in it durable: 0, or -1 with errno set.
int SyncFolder(const std::string& folder);
