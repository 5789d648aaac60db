// TempSite: a fresh site mail folder (SPOOL/, DB/ ...) for one test, made the site's folders and the
// table folder, with helpers that write and look at message files. The calling thread's database
// context is released at the end.
#pragma once
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "GroupCommit.h"
#include "MessageId.h"
#include "SiteFolders.h"
#include "support/ScopedTempDir.h"

class TempSite {
 public:
  TempSite() {
    SetSiteFolders(m_dir.path().c_str());
    CreateServerFolders();
    GenericDatabase::SetTableFolder(DBFolder.c_str());
  }
  ~TempSite() {
    ReleaseDatabaseContext();
    GroupCommit::Close();
  }
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  const std::string& path() const { return m_dir.path(); }

  static std::string FileOf(const MessageId& id) {
    char* p = id.FilePath();
    std::string path = p ? p : "";
    std::free(p);
    return path;
  }
  // Writes the message's file with the given number of bytes.
  static void WriteMessage(const MessageId& id, size_t bytes) {
    FILE* f = std::fopen(FileOf(id).c_str(), "wb");
    for (size_t i = 0; i < bytes; ++i) std::fputc('x', f);
    std::fclose(f);
  }
  static bool HasFile(const MessageId& id) {
    struct stat st{};
    return ::stat(FileOf(id).c_str(), &st) == 0;
  }

 private:
  ScopedTempDir m_dir;
};
