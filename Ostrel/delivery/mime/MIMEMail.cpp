// MIMEMail: reading the Subject and From of a message file.
#include "MIMEMail.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A read-only mapping of a whole file, released with the object.
class ReadOnlyMapping {
 public:
  explicit ReadOnlyMapping(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      size_ = static_cast<size_t>(st.st_size);
      ok_ = true;
      if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
          ok_ = false;
          size_ = 0;
        } else {
          data_ = static_cast<const char*>(p);
        }
      }
    }
    ::close(fd);
  }
  ~ReadOnlyMapping() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;

  bool ok() const { return ok_; }
  const char* begin() const { return data_ ? data_ : ""; }
  const char* end() const { return begin() + size_; }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

}  // namespace

int ReadSubjectAndFrom(const char* path, MIMEStandardHeaders& out) {
  out.Clear();
  if (!path) return -1;
  ReadOnlyMapping file(path);
  if (!file.ok()) return -1;
  MIMEMail<const char*> mail(file.begin(), file.end());
  mail.FindHeaderEnd();
  mail.ExtractSubject();
  mail.ExtractFrom();
  out.Subject = mail.headers().Subject;
  out.SubjectOffset = mail.headers().SubjectOffset;
  out.From = mail.headers().From;
  out.FromOffset = mail.headers().FromOffset;
  return 0;
}
