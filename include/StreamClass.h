// StreamClass: an abstract byte stream; FileStreamClass: one over an open C-runtime FILE that it
// does not own.
#pragma once
#include <cstddef>
#include <cstdio>

class StreamClass {
 public:
  virtual ~StreamClass() = default;
  // Bytes read (0 at the end of the stream) or negative on error.
  virtual int Read(void* buffer, int n) = 0;
  // Bytes written or negative on error. A count below n means the write stopped short.
  virtual int Write(const void* data, int n) = 0;
  virtual int Flush() = 0;
  virtual bool IsOK() { return true; }
};

class FileStreamClass : public StreamClass {
 public:
  explicit FileStreamClass(FILE* file = nullptr) : file_(file) {}
  void Attach(FILE* file) {
    file_ = file;
    lastError_ = 0;
  }
  FILE* File() const { return file_; }
  // 0 after a complete read or write, else the file's error indicator.
  int LastError() const { return lastError_; }

  // fread: the count read; -1 without a file.
  int Read(void* buffer, int n) override;
  // fwrite: the count written; -1 without a file.
  int Write(const void* data, int n) override;
  // fflush: 0 or -1.
  int Flush() override;
  // True while the file's error indicator is clear; false without a file.
  bool IsOK() override;

 private:
  FILE* file_;
  int lastError_ = 0;
};
