// FileStreamClass: the byte stream over a C-runtime FILE.
#include "StreamClass.h"

// A null file gives -1 and n <= 0 gives 0; otherwise the result is the count fread produced, and a
// short count with lastError_ 0 means end of file rather than an error.
int FileStreamClass::Read(void* buffer, int n) {
  if (file_ == nullptr) return -1;
  if (n <= 0) return 0;
  size_t got = std::fread(buffer, 1, static_cast<size_t>(n), file_);
  lastError_ = got < static_cast<size_t>(n) ? std::ferror(file_) : 0;
  return static_cast<int>(got);
}

int FileStreamClass::Write(const void* data, int n) {
  if (file_ == nullptr) return -1;
  if (n <= 0) return 0;
  size_t put = std::fwrite(data, 1, static_cast<size_t>(n), file_);
  lastError_ = put < static_cast<size_t>(n) ? std::ferror(file_) : 0;
  return static_cast<int>(put);
}

// Any fflush failure is reported as -1, the same as having no file.
int FileStreamClass::Flush() {
  if (file_ == nullptr) return -1;
  return std::fflush(file_) == 0 ? 0 : -1;
}

// False with no file or once the stream's error indicator is set; end of file alone does not make
// it false.
bool FileStreamClass::IsOK() { return file_ != nullptr && std::ferror(file_) == 0; }
