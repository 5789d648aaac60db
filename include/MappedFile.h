// MappedFile: a whole file mapped read-only into memory. Open raises std::runtime_error ("Unable to
// open file." / "Unable to create file mapping."). While mapped the file holds a shared flock, so a
// writer holding an exclusive flock keeps it out (the reader retries for a while, see Open).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile() { Close(); }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens and maps the file. When another process holds it locked exclusively it waits 200 ms and
  // tries again, 10 attempts in all.
  void Open(const std::string& path);
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  const uint8_t* Begin() const { return begin_; }
  const uint8_t* End() const { return end_; }
  size_t Size() const { return static_cast<size_t>(end_ - begin_); }

  static constexpr int kOpenAttempts = 10;
  static constexpr uint32_t kRetryPauseMs = 200;

 private:
  int fd_ = -1;
  const uint8_t* begin_ = nullptr;
  const uint8_t* end_ = nullptr;
};
