// Buffered typed reads and writes over a StreamClass. Typed values are little-endian (memory
// order). Results: -1 stream error, -2 the stream reports an error state, -3 no stream, -4 (flush)
// bytes left unwritten.
#pragma once
#include <cstdint>

#include "StreamClass.h"

enum : int {
  BUFFER_STREAM_ERROR = -1,
  BUFFER_STREAM_NOT_OK = -2,
  BUFFER_NO_STREAM = -3,
  BUFFER_UNWRITTEN = -4,
};

// Typed writer: 1 when every byte was written, 0 when fewer, a negative code on error.
class ioWriter {
 public:
  virtual int WriteInt64(int64_t value) = 0;
  virtual int WriteInt32(int32_t value) = 0;
  virtual int WriteInt32(uint32_t value) = 0;
  virtual int WriteInt16(int16_t value) = 0;
  virtual int WriteInt16(uint16_t value) = 0;
  virtual int WriteInt8(int8_t value) = 0;
  virtual int WriteInt8(uint8_t value) = 0;
  // The byte (0..255) when written, else -1.
  virtual int PutChar(int byte) = 0;

 protected:
  ~ioWriter() = default;
};

// Typed reader: 1 when every byte was read, 0 when fewer, a negative code on error.
class ioReader {
 public:
  virtual int ReadInt64(int64_t* value) = 0;
  virtual int ReadInt32(int32_t* value) = 0;
  virtual int ReadInt32(uint32_t* value) = 0;
  virtual int ReadInt16(int16_t* value) = 0;
  virtual int ReadInt16(uint16_t* value) = 0;
  virtual int ReadInt8(int8_t* value) = 0;
  virtual int ReadInt8(uint8_t* value) = 0;
  // The next byte (0..255), -1 at the end or on error.
  virtual int GetChar() = 0;

 protected:
  ~ioReader() = default;
};

class BufferClass {
 public:
  // Allocates the buffer; the capacity is 0 when that fails.
  BufferClass(uint32_t capacity, StreamClass* stream);
  virtual ~BufferClass();
  BufferClass(const BufferClass&) = delete;
  BufferClass& operator=(const BufferClass&) = delete;

  uint32_t Capacity() const { return capacity_; }
  uint32_t Used() const { return used_; }
  StreamClass* Stream() const { return stream_; }
  void SetStream(StreamClass* stream) { stream_ = stream; }

 protected:
  // -3 without a stream, -2 when it reports an error state, else 0.
  int CheckStream() const;

  uint32_t capacity_;
  uint32_t used_ = 0;
  uint8_t* data_;
  StreamClass* stream_;
};

class WriteBufferClass : public BufferClass, public ioWriter {
 public:
  WriteBufferClass(uint32_t capacity, StreamClass* stream) : BufferClass(capacity, stream) {}
  ~WriteBufferClass() override = default;

  // Buffers the data, writing each full buffer to the stream. n, or a negative code; a stream write
  // that stops short counts as a failure (-1) and empties the buffer.
  virtual int Write(const void* data, int n);
  // Writes what is buffered and flushes the stream: 0, -1, -2, -3, or -4 when bytes stayed unwritten
  // (they are kept at the front of the buffer).
  virtual int Flush();

  int WriteInt64(int64_t value) override { return WriteTyped(&value, 8); }
  int WriteInt32(int32_t value) override { return WriteTyped(&value, 4); }
  int WriteInt32(uint32_t value) override { return WriteTyped(&value, 4); }
  int WriteInt16(int16_t value) override { return WriteTyped(&value, 2); }
  int WriteInt16(uint16_t value) override { return WriteTyped(&value, 2); }
  int WriteInt8(int8_t value) override { return WriteTyped(&value, 1); }
  int WriteInt8(uint8_t value) override { return WriteTyped(&value, 1); }
  int PutChar(int byte) override;

 private:
  int WriteTyped(const void* value, int size);
  int WriteBlock(const uint8_t* data, uint32_t n);
};

class ReadBufferClass : public BufferClass, public ioReader {
 public:
  ReadBufferClass(uint32_t capacity, StreamClass* stream) : BufferClass(capacity, stream) {}
  ~ReadBufferClass() override = default;

  // Delivers up to n bytes, refilling as needed; the count delivered (short at the end of the
  // stream) or a negative code on error.
  virtual int Read(void* buffer, int n);
  // Moves the unread bytes to the front and reads more from the stream: the count read, 0 when the
  // buffer is full or at the end of the stream, negative on error.
  virtual int Fill();

  int ReadInt64(int64_t* value) override { return ReadTyped(value, 8); }
  int ReadInt32(int32_t* value) override { return ReadTyped(value, 4); }
  int ReadInt32(uint32_t* value) override { return ReadTyped(value, 4); }
  int ReadInt16(int16_t* value) override { return ReadTyped(value, 2); }
  int ReadInt16(uint16_t* value) override { return ReadTyped(value, 2); }
  int ReadInt8(int8_t* value) override { return ReadTyped(value, 1); }
  int ReadInt8(uint8_t* value) override { return ReadTyped(value, 1); }
  int GetChar() override;

 private:
  int ReadTyped(void* value, int size);
  uint32_t position_ = 0;
};
