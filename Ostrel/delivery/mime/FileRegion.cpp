// FileRegion: block copies between files and in-place insertion and removal of byte ranges.
#include "FileRegion.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "RandomNumber.h"

namespace {

// Copy and fill each keep a buffer of this size on the stack.
constexpr size_t kBlock = 16384;

// The loop handles short writes and EINTR; for example a write of 16384 bytes that returns 10000
// goes round again for the other 6384. The result is 0 or errno.
int WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// Closes the descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Close sets the descriptor to -1, so the destructor never closes it a second time; the result
  // is close's errno, or 0.
  int Close() {
    int r = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) r = errno;
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

uint32_t Random32() {
  uint32_t v = 0;
  // The low byte of each of four std::rand calls is shifted in, the first one ending in the top
  // byte.
  for (int i = 0; i < 4; ++i) v = v << 8 | (static_cast<uint32_t>(std::rand()) & 0xFF);
  return v;
}

// Reading and writing start at the current positions of both descriptors.
int CopyFileRegion(int from, int to, uint64_t length) {
  char buffer[kBlock];
  while (length > 0) {
    size_t want = length < kBlock ? static_cast<size_t>(length) : kBlock;
    ssize_t r = ::read(from, buffer, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // When the source ends before length bytes are copied, the result is EIO.
    if (r == 0) return EIO;
    if (int e = WriteAll(to, buffer, static_cast<size_t>(r))) return e;
    length -= static_cast<uint64_t>(r);
  }
  return 0;
}

int FillFileRegion(int to, uint64_t length, uint8_t fill) {
  char buffer[kBlock];
  std::fill(buffer, buffer + kBlock, static_cast<char>(fill));
  while (length > 0) {
    size_t n = length < kBlock ? static_cast<size_t>(length) : kBlock;
    if (int e = WriteAll(to, buffer, n)) return e;
    length -= n;
  }
  return 0;
}

namespace {

// Rewrites the file: write(src, dst, size) copies the new content from src (at its start) to dst, a
// temporary file in the same folder, which then replaces the file in one step; on failure the old
// file stays untouched. unchanged(size) true: nothing to do. 0 or the system error code.
template <class Unchanged, class Write>
int RewriteFile(const char* path, Unchanged&& unchanged, Write&& write) {
  // A null or empty path gives EINVAL before anything is opened.
  if (!path || !*path) return EINVAL;
  Fd src(::open(path, O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return errno;
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return errno;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // When nothing changes, no temporary file is made.
  if (unchanged(size)) return 0;

  std::string full(path);
  size_t slash = full.rfind('/');
  // The folder keeps its trailing slash, so folder + name is a full path; when the path has no
  // slash, the folder is empty and the temporary file goes in the current directory.
  std::string folder = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
  std::string baseName = slash == std::string::npos ? full : full.substr(slash + 1);
  std::string temp;
  int tempFd = -1;
  // Up to 100 names are tried; O_EXCL makes a name that already exists move on to the next try.
  // Any other open error returns at once, and 100 names that all exist give EEXIST.
  for (int attempt = 0; attempt < 100 && tempFd < 0; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "%08X%08X%08X%08X.TEMP", RandomNumber::TickCount(), Random32(),
                  Random32(), Random32());
    // A name that matches the file's own base name, ignoring case, is skipped.
    if (strcasecmp(name, baseName.c_str()) == 0) continue;
    temp = folder + name;
    tempFd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (tempFd < 0 && errno != EEXIST) return errno;
  }
  if (tempFd < 0) return EEXIST;
  Fd dst(tempFd);

  int err = write(src.get(), dst.get(), size);
  // The mode is set again because the mode given to open with O_CREAT is masked by the umask.
  if (!err && ::fchmod(dst.get(), st.st_mode & 07777) != 0) err = errno;
  // The data is flushed before the rename, so the name never points to a file whose content is not
  // yet on disk.
  if (!err && ::fsync(dst.get()) != 0) err = errno;
  // An error from close is kept only when nothing failed before it.
  if (int e = dst.Close(); !err) err = e;
  src.Close();
  if (!err && ::rename(temp.c_str(), path) != 0) err = errno;
  // On any failure the temporary file is removed; the original is left alone because the rename
  // did not happen.
  if (err) {
    ::unlink(temp.c_str());
    return err;
  }
  // Syncing the folder makes the rename last; a failure here is ignored.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return 0;
}

}  // namespace

int ShiftFileTail(const char* path, uint64_t offset, int64_t length, uint8_t fill) {
  if (length == 0) return 0;
  return RewriteFile(
      path, [&](uint64_t size) { return offset >= size; },
      [&](int src, int dst, uint64_t size) {
        // A negative length means that many bytes are removed. The sum is written so that
        // INT64_MIN does not overflow: -5 gives -(-4) + 1 = 5.
        uint64_t removed = length < 0 ? static_cast<uint64_t>(-(length + 1)) + 1 : 0;
        // The removal is clipped to the bytes after offset; with size 100, offset 90 and length
        // -20, removed is 10 and newSize is 90.
        if (removed > size - offset) removed = size - offset;
        const uint64_t newSize = length > 0 ? size + static_cast<uint64_t>(length) : size - removed;
        // The temporary file gets its final length first; the writes that follow start at 0 and
        // fill exactly newSize bytes: offset, then length or nothing, then size - offset -
        // removed.
        if (::ftruncate(dst, static_cast<off_t>(newSize)) != 0) return errno;
        int err = CopyFileRegion(src, dst, offset);
        if (!err && length > 0) err = FillFileRegion(dst, static_cast<uint64_t>(length), fill);
        // Seeking the source past the removed bytes skips them.
        if (!err && removed > 0 && ::lseek(src, static_cast<off_t>(offset + removed), SEEK_SET) < 0) err = errno;
        if (!err) err = CopyFileRegion(src, dst, size - offset - removed);
        return err;
      });
}

int RemoveFileRanges(const char* path, std::vector<FileRange> ranges) {
  // Ranges are sorted by offset, so overlapping ranges merge as at moves forward.
  std::sort(ranges.begin(), ranges.end(),
            [](const FileRange& a, const FileRange& b) { return a.offset < b.offset; });
  return RewriteFile(
      path, [&](uint64_t size) { return ranges.empty() || ranges.front().offset >= size; },
      [&](int src, int dst, uint64_t size) {
        uint64_t at = 0;  // the next byte of src to keep
        for (const FileRange& range : ranges) {
          if (range.offset >= size) break;
          // End is clipped to the size by a comparison, not by offset + length, which could
          // overflow. With ranges {10,5} and {12,10} and size 30: bytes 0 to 10 are copied and at
          // becomes 15, then at becomes 22, and the last 8 bytes are copied.
          const uint64_t end = range.length > size - range.offset ? size : range.offset + range.length;
          if (end <= at) continue;  // within a range already removed
          if (range.offset > at) {
            if (int e = CopyFileRegion(src, dst, range.offset - at)) return e;
          }
          at = end;
          if (::lseek(src, static_cast<off_t>(at), SEEK_SET) < 0) return errno;
        }
        return CopyFileRegion(src, dst, size - at);
      });
}

int RemoveFileBytes(const char* path, uint64_t offset, uint64_t length) {
  // The length is clamped so its negation fits in int64; ShiftFileTail turns -L back into L bytes
  // removed, and length 0 does nothing.
  if (length > static_cast<uint64_t>(INT64_MAX)) length = static_cast<uint64_t>(INT64_MAX);
  return ShiftFileTail(path, offset, -static_cast<int64_t>(length), 0);
}
