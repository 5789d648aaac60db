// XFile / DFile: a binary file over a C-runtime FILE with an optional stream buffer. Every failure
// raises XFileException carrying the C-runtime error (errno).
#pragma once
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

class XFileException : public std::runtime_error {
 public:
  XFileException(int error, const std::string& what) : std::runtime_error(what), error_(error) {}
  int Error() const { return error_; }

 private:
  int error_;
};

// The file interface.
class XFile {
 public:
  virtual ~XFile() = default;
  virtual void Seek(int64_t offset, int whence) = 0;
  virtual int64_t Tell() = 0;
  virtual void SetLength(int64_t length) = 0;
  // The length; the position is kept.
  virtual int64_t GetLength() = 0;
  // Bytes read (fewer than n only at the end of the file).
  virtual size_t Read(void* buffer, size_t n) = 0;
  // Writes all n bytes; a short write raises.
  virtual void Write(const void* data, size_t n) = 0;
  virtual void Flush() = 0;
  virtual void Close() = 0;
  virtual void SetBufferSize(size_t size) = 0;
};

enum : uint32_t {
  DFILE_READWRITE_NEW = 0x0001,  // with DFILE_WRITE: "w+"
  DFILE_READWRITE = 0x0002,      // without DFILE_WRITE: "r+"
  DFILE_WRITE = 0x1000,          // create or truncate for writing: "w"
};

class DFile : public XFile {
 public:
  DFile() = default;
  ~DFile() override;
  DFile(const DFile&) = delete;
  DFile& operator=(const DFile&) = delete;

  // Opens the file, always binary: with DFILE_WRITE "w" ("w+" with bit 0), else "r" ("r+" with
  // bit 1). A file already open is closed first.
  void Open(const std::string& path, uint32_t flags);
  bool IsOpen() const { return file_ != nullptr; }

  void Seek(int64_t offset, int whence) override;
  int64_t Tell() override;
  void SetLength(int64_t length) override;
  int64_t GetLength() override;
  size_t Read(void* buffer, size_t n) override;
  void Write(const void* data, size_t n) override;
  void Flush() override;
  void Close() override;
  void SetBufferSize(size_t size) override;

 private:
  void Require() const;
  FILE* file_ = nullptr;
  char* buffer_ = nullptr;
};
