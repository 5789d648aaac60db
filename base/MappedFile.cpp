// MappedFile: read-only mapping of a whole file, with the retry on a file another process holds.
#include "MappedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "Pause.h"

void MappedFile::Open(const std::string& path) {
  Close();
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("Unable to open file.");
    // Readers share the file; a writer holding it exclusively keeps them out for a while.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) break;
    int error = errno;
    ::close(fd);
    if (error != EWOULDBLOCK || attempt >= kOpenAttempts || !SystemPause(kRetryPauseMs))
      throw std::runtime_error("Unable to open file.");
  }
  struct stat st;
  void* view = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    view = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    ::close(fd);
    throw std::runtime_error("Unable to create file mapping.");
  }
  fd_ = fd;
  begin_ = static_cast<const uint8_t*>(view);
  end_ = begin_ + st.st_size;
}

void MappedFile::Close() {
  if (fd_ < 0) return;
  ::munmap(const_cast<uint8_t*>(begin_), Size());
  ::close(fd_);  // also drops the shared lock
  fd_ = -1;
  begin_ = end_ = nullptr;
}
