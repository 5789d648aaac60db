// MappedFile: whole-file read-only views, the retry while another holder keeps the file locked
// exclusively (pauses injected, never slept), and the two failure texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>

#include "MappedFile.h"
#include "Pause.h"
#include "support/ScopedTempDir.h"

namespace {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string OpenError(MappedFile& file, const std::string& path) {
  try {
    file.Open(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Another holder keeps the file exclusively; it lets go after `releaseAfter` pauses (-1: never).
struct ExclusiveHolder {
  int fd;
  explicit ExclusiveHolder(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
  }
  ~ExclusiveHolder() { Release(); }
  void Release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(MappedFile, MapsTheWholeFileReadOnly) {
  ScopedTempDir dir;
  std::string path = dir.file("B000000010000000200000003.EML");
  std::string content = "Subject: hi\r\n\r\nbody\r\n";
  WriteFile(path, content);
  MappedFile file;
  file.Open(path);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.Begin()), file.Size()), content);
  EXPECT_EQ(file.End(), file.Begin() + content.size());
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Begin(), nullptr);
  file.Close();  // closing twice is harmless
}

TEST(MappedFile, FailuresCarryTheirTexts) {
  ScopedTempDir dir;
  int pauses = 0;
  ScopedPauseHook hook([&](uint32_t) { ++pauses; return true; });
  MappedFile file;
  EXPECT_EQ(OpenError(file, dir.file("missing.eml")), "Unable to open file.");
  EXPECT_EQ(pauses, 0);  // a missing file fails at once
  WriteFile(dir.file("empty.eml"), "");
  EXPECT_EQ(OpenError(file, dir.file("empty.eml")), "Unable to create file mapping.");
  EXPECT_FALSE(file.IsOpen());
}

TEST(MappedFile, RetriesWhileAnotherHolderKeepsTheFile) {
  ScopedTempDir dir;
  std::string path = dir.file("held.eml");
  WriteFile(path, "data");

  // Held for about one second: released during the fifth 200 ms pause; the open then succeeds.
  {
    ExclusiveHolder holder(path);
    int pauses = 0;
    ScopedPauseHook hook([&](uint32_t ms) {
      EXPECT_EQ(ms, 200u);
      if (++pauses == 5) holder.Release();
      return true;
    });
    MappedFile file;
    EXPECT_EQ(OpenError(file, path), "");
    EXPECT_EQ(pauses, 5);
    EXPECT_EQ(file.Size(), 4u);
  }
  // Held for longer than ten attempts: fails after nine pauses.
  {
    ExclusiveHolder holder(path);
    int pauses = 0;
    ScopedPauseHook hook([&](uint32_t) { ++pauses; return true; });
    MappedFile file;
    EXPECT_EQ(OpenError(file, path), "Unable to open file.");
    EXPECT_EQ(pauses, MappedFile::kOpenAttempts - 1);
  }
  // A stop wakes the retry at once.
  {
    ExclusiveHolder holder(path);
    ScopedPauseHook hook([&](uint32_t) { return false; });
    MappedFile file;
    EXPECT_EQ(OpenError(file, path), "Unable to open file.");
  }
}

TEST(MappedFile, AMappedFileKeepsExclusiveWritersOut) {
  ScopedTempDir dir;
  std::string path = dir.file("shared.eml");
  WriteFile(path, "data");
  MappedFile a, b;
  a.Open(path);
  b.Open(path);  // readers share
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  a.Close();
  b.Close();
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
