// ReadBufferClass and WriteBufferClass: a buffer of chosen size in front of a StreamClass.
#include "BufferClass.h"

#include <cstdlib>
#include <cstring>

// A failed allocation leaves capacity 0: Write then fails, and Fill returns 0, which Read takes as
// the end of the stream.
BufferClass::BufferClass(uint32_t capacity, StreamClass* stream) : capacity_(capacity), stream_(stream) {
  data_ = capacity ? static_cast<uint8_t*>(std::malloc(capacity)) : nullptr;
  if (data_ == nullptr) capacity_ = 0;
}

BufferClass::~BufferClass() { std::free(data_); }

int BufferClass::CheckStream() const {
  if (stream_ == nullptr) return BUFFER_NO_STREAM;
  if (!stream_->IsOK()) return BUFFER_STREAM_NOT_OK;
  return 0;
}

// Writes n bytes to the stream; anything short of n is a failure.
int WriteBufferClass::WriteBlock(const uint8_t* data, uint32_t n) {
  // A short write is a failure.
  int put = stream_->Write(data, static_cast<int>(n));
  return put == static_cast<int>(n) ? 0 : BUFFER_STREAM_ERROR;
}

int WriteBufferClass::Write(const void* data, int n) {
  if (int rc = CheckStream()) return rc;
  if (n <= 0) return 0;
  if (capacity_ == 0) return BUFFER_STREAM_ERROR;  // no buffer could be allocated
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t left = static_cast<uint32_t>(n);
  while (left > 0) {
    uint32_t room = capacity_ - used_;
    uint32_t piece = left < room ? left : room;
    std::memcpy(data_ + used_, p, piece);
    used_ += piece;
    p += piece;
    left -= piece;
    // The buffer goes to the stream only when full. With capacity 4 holding 3 bytes, writing 3
    // more sends one block of 4 and keeps 2 for Flush.
    if (used_ == capacity_) {
      int rc = WriteBlock(data_, used_);
      // The block is dropped even when the stream refused it, so a failed Write loses the bytes it
      // had buffered.
      used_ = 0;
      if (rc != 0) return rc;
    }
  }
  return n;
}

int WriteBufferClass::Flush() {
  if (used_ == 0) return 0;
  if (int rc = CheckStream()) return rc;
  int put = stream_->Write(data_, static_cast<int>(used_));
  if (put < 0) return BUFFER_STREAM_ERROR;
  // A stream that reports more than it was given is clamped to the bytes held.
  uint32_t written = static_cast<uint32_t>(put) > used_ ? used_ : static_cast<uint32_t>(put);
  // Keep what was not written at the front, in order, so a later flush can retry it.
  std::memmove(data_, data_ + written, used_ - written);
  used_ -= written;
  if (stream_->Flush() != 0) return BUFFER_STREAM_ERROR;
  // Bytes that stay buffered are reported even though the stream flushed.
  return used_ != 0 ? BUFFER_UNWRITTEN : 0;
}

int WriteBufferClass::PutChar(int byte) {
  uint8_t b = static_cast<uint8_t>(byte);
  // On success the byte comes back as 0 to 255, never colliding with -1.
  return Write(&b, 1) == 1 ? b : -1;
}

int WriteBufferClass::WriteTyped(const void* value, int size) {
  int rc = Write(value, size);
  if (rc < 0) return rc;
  // 1 only when the whole value was written, 0 when it was partial, negative on error.
  return rc == size ? 1 : 0;
}

int ReadBufferClass::Fill() {
  if (int rc = CheckStream()) return rc;
  // Consumed bytes are dropped and the unread rest moves to the front, giving the most room for
  // the next read.
  if (position_ > 0) {
    std::memmove(data_, data_ + position_, used_ - position_);
    used_ -= position_;
    position_ = 0;
  }
  // A full buffer reads nothing and returns 0, the same result as the end of the stream.
  if (used_ == capacity_) return 0;
  int got = stream_->Read(data_ + used_, static_cast<int>(capacity_ - used_));
  if (got < 0) return BUFFER_STREAM_ERROR;
  used_ += static_cast<uint32_t>(got);
  return got;
}

int ReadBufferClass::Read(void* buffer, int n) {
  if (int rc = CheckStream()) return rc;
  if (n <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  int delivered = 0;
  while (delivered < n) {
    if (position_ == used_) {
      int rc = Fill();
      if (rc < 0) return rc;
      // Bytes delivered before the end are returned as a short count, not as an error.
      if (rc == 0) break;  // end of the stream (or no buffer)
    }
    uint32_t avail = used_ - position_;
    uint32_t want = static_cast<uint32_t>(n - delivered);
    uint32_t piece = want < avail ? want : avail;
    std::memcpy(out + delivered, data_ + position_, piece);
    position_ += piece;
    delivered += static_cast<int>(piece);
  }
  return delivered;
}

int ReadBufferClass::GetChar() {
  uint8_t b;
  return Read(&b, 1) == 1 ? b : -1;
}

int ReadBufferClass::ReadTyped(void* value, int size) {
  int rc = Read(value, size);
  if (rc < 0) return rc;
  return rc == size ? 1 : 0;
}
