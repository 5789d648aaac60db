// DFile: binary file over stdio; failures raise XFileException with errno.
#include "DFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// The exception carries the errno value and a message made of `what`, a colon and the system's
// text for that error.
[[noreturn]] static void Raise(const char* what, int error) {
  throw XFileException(error, std::string(what) + ": " + std::strerror(error));
}

DFile::~DFile() {
  if (file_ != nullptr) std::fclose(file_);
  std::free(buffer_);
}

// Every operation except Open and Close calls this first, so using a closed DFile raises EBADF
// instead of passing a null FILE to stdio.
void DFile::Require() const {
  if (file_ == nullptr) Raise("file not open", EBADF);
}

// With DFILE_WRITE the file is created or truncated: "w+b" when DFILE_READWRITE_NEW is also set,
// else "wb". Without it the file must exist and opens for reading, with writing added by
// DFILE_READWRITE. A file already open is closed first, which can itself raise.
void DFile::Open(const std::string& path, uint32_t flags) {
  if (file_ != nullptr) Close();
  const char* mode;
  if (flags & DFILE_WRITE)
    mode = (flags & DFILE_READWRITE_NEW) ? "w+b" : "wb";
  else
    mode = (flags & DFILE_READWRITE) ? "r+b" : "rb";
  file_ = std::fopen(path.c_str(), mode);
  if (file_ == nullptr) Raise("open", errno);
}

void DFile::Seek(int64_t offset, int whence) {
  Require();
  if (fseeko(file_, static_cast<off_t>(offset), whence) != 0) Raise("seek", errno);
}

int64_t DFile::Tell() {
  Require();
  off_t pos = ftello(file_);
  if (pos < 0) Raise("tell", errno);
  return pos;
}

// The flush pushes stdio's buffered writes to the descriptor before truncating. Without it, bytes
// past the new length could be written back afterwards. The stream position is not moved.
void DFile::SetLength(int64_t length) {
  Require();
  if (std::fflush(file_) != 0) Raise("flush", errno);
  if (ftruncate(fileno(file_), static_cast<off_t>(length)) != 0) Raise("set length", errno);
}

// The length is read by seeking to the end, and the earlier position is then restored.
int64_t DFile::GetLength() {
  int64_t pos = Tell();
  Seek(0, SEEK_END);
  int64_t length = Tell();
  Seek(pos, SEEK_SET);
  return length;
}

// A short count without a stream error means end of file and is returned rather than raised. When
// errno is 0 on an error, EIO is reported instead.
size_t DFile::Read(void* buffer, size_t n) {
  Require();
  size_t got = std::fread(buffer, 1, n, file_);
  if (got < n && std::ferror(file_)) Raise("read", errno ? errno : EIO);
  return got;
}

void DFile::Write(const void* data, size_t n) {
  Require();
  if (std::fwrite(data, 1, n, file_) != n) Raise("write", errno ? errno : EIO);
}

void DFile::Flush() {
  Require();
  if (std::fflush(file_) != 0) Raise("flush", errno);
}

// file_ is cleared before fclose, so the object counts as closed even when this raises, and the
// destructor will not close it again. errno is saved before free can change it.
void DFile::Close() {
  if (file_ == nullptr) return;
  FILE* f = file_;
  file_ = nullptr;
  int rc = std::fclose(f);  // a failed close may mean buffered data was lost
  int error = errno;
  std::free(buffer_);
  buffer_ = nullptr;
  if (rc != 0) Raise("close", error);
}

// A size of 0 makes the stream unbuffered with no buffer of its own. The old buffer is freed only
// after setvbuf has accepted the new one, so the stream never points at freed memory. The flush
// first writes out what the old buffer still holds.
void DFile::SetBufferSize(size_t size) {
  Require();
  char* fresh = nullptr;
  if (size > 0) {
    fresh = static_cast<char*>(std::malloc(size));
    if (fresh == nullptr) Raise("set buffer size", ENOMEM);
  }
  if (std::fflush(file_) != 0 || std::setvbuf(file_, fresh, fresh ? _IOFBF : _IONBF, size) != 0) {
    std::free(fresh);
    Raise("set buffer size", errno ? errno : EINVAL);
  }
  std::free(buffer_);
  buffer_ = fresh;
}
