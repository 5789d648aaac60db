// ReadBufferClass / WriteBufferClass over a scripted stream and over real files, the line-end
// filter and DFile.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BufferClass.h"
#include "ByteFilter.h"
#include "DFile.h"
#include "StreamClass.h"
#include "support/ScopedTempDir.h"

namespace {

// A memory stream that records each write and can be told to write short, fail or report an error.
class ScriptedStream : public StreamClass {
 public:
  // Holds every byte written; readers take their bytes from here too, so a test can write through
  // a WriteBufferClass and read the same bytes back.
  std::string data;              // everything written, or the bytes to read
  // Offset of the next byte Read returns; tests set it back to 0 to read the same data again.
  size_t readPos = 0;
  // Records the requested size even when the write then fails or is cut short, so a test sees how
  // the buffer split its output.
  std::vector<int> writeSizes;   // size of each Write call
  int maxPerWrite = -1;          // write at most this many bytes per call (-1: all)
  bool failWrites = false;
  bool failReads = false;
  bool ok = true;
  int flushes = 0;

  // Once readPos reaches the end of data, Read returns 0, which the readers take as the end of the
  // stream.
  int Read(void* buffer, int n) override {
    if (failReads) return -1;
    size_t take = std::min<size_t>(static_cast<size_t>(n), data.size() - readPos);
    std::memcpy(buffer, data.data() + readPos, take);
    readPos += take;
    return static_cast<int>(take);
  }
  int Write(const void* p, int n) override {
    writeSizes.push_back(n);
    if (failWrites) return -1;
    // A positive limit makes this a short write: it returns fewer bytes than asked, e.g. 10 of a
    // 16-byte buffer.
    int put = (maxPerWrite >= 0 && n > maxPerWrite) ? maxPerWrite : n;
    data.append(static_cast<const char*>(p), static_cast<size_t>(put));
    return put;
  }
  int Flush() override {
    ++flushes;
    return 0;
  }
  bool IsOK() override { return ok; }
};

// Repeating A to Z, so a chunk written out of order or twice makes the comparison fail.
std::string Bytes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 26));
  return s;
}

// 40 bytes through a 16-byte buffer go out as two full writes of 16, and 8 bytes stay buffered
// until Flush.
TEST(WriteBuffer, FullBuffersGoOutWholeAndFlushWritesTheRest) {
  ScriptedStream stream;
  WriteBufferClass buffer(16, &stream);
  std::string payload = Bytes(40);
  EXPECT_EQ(buffer.Write(payload.data(), 40), 40);
  EXPECT_EQ(stream.writeSizes, (std::vector<int>{16, 16}));
  EXPECT_EQ(stream.data, payload.substr(0, 32));
  EXPECT_EQ(buffer.Used(), 8u);
  EXPECT_EQ(buffer.Flush(), 0);
  EXPECT_EQ(stream.data, payload);
  EXPECT_EQ(stream.flushes, 1);
  // The second Flush finds the buffer empty; writeSizes staying at three proves it made no Write
  // call.
  EXPECT_EQ(buffer.Flush(), 0);  // empty: nothing more is written
  EXPECT_EQ(stream.writeSizes.size(), 3u);
}

TEST(WriteBuffer, ShortOrFailedStreamWritesAreFailures) {
  {
    ScriptedStream stream;
    // The first full 16-byte buffer is taken as only 10 bytes, and that short write makes Write
    // return BUFFER_STREAM_ERROR.
    stream.maxPerWrite = 10;  // the stream takes only part of a full buffer
    WriteBufferClass buffer(16, &stream);
    std::string payload = Bytes(20);
    EXPECT_EQ(buffer.Write(payload.data(), 20), BUFFER_STREAM_ERROR);
  }
  {
    ScriptedStream stream;
    stream.failWrites = true;
    WriteBufferClass buffer(16, &stream);
    EXPECT_EQ(buffer.Write(Bytes(16).data(), 16), BUFFER_STREAM_ERROR);
    // After the failed write nothing is left buffered.
    EXPECT_EQ(buffer.Used(), 0u);
  }
  {
    // A flush that writes part keeps the rest, in order, and a later flush finishes it.
    ScriptedStream stream;
    stream.maxPerWrite = 5;
    WriteBufferClass buffer(16, &stream);
    std::string payload = Bytes(12);
    EXPECT_EQ(buffer.Write(payload.data(), 12), 12);
    // Only 5 of the 12 buffered bytes go out, so Flush returns BUFFER_UNWRITTEN and keeps 12 - 5 =
    // 7.
    EXPECT_EQ(buffer.Flush(), BUFFER_UNWRITTEN);
    EXPECT_EQ(buffer.Used(), 7u);
    stream.maxPerWrite = -1;
    EXPECT_EQ(buffer.Flush(), 0);
    EXPECT_EQ(stream.data, payload);
  }
}

TEST(WriteBuffer, StreamStateCodes) {
  // With no stream, Write and Read report BUFFER_NO_STREAM while the single-character calls report
  // -1.
  WriteBufferClass none(16, nullptr);
  EXPECT_EQ(none.Write("x", 1), BUFFER_NO_STREAM);
  EXPECT_EQ(none.PutChar('x'), -1);
  ScriptedStream bad;
  // A stream whose IsOK is false is refused with BUFFER_STREAM_NOT_OK by every write and read call
  // below, Fill included.
  bad.ok = false;
  WriteBufferClass buffer(16, &bad);
  EXPECT_EQ(buffer.Write("x", 1), BUFFER_STREAM_NOT_OK);
  EXPECT_EQ(buffer.WriteInt32(int32_t{7}), BUFFER_STREAM_NOT_OK);
  ReadBufferClass reader(16, &bad);
  char c;
  EXPECT_EQ(reader.Read(&c, 1), BUFFER_STREAM_NOT_OK);
  EXPECT_EQ(reader.Fill(), BUFFER_STREAM_NOT_OK);
  ReadBufferClass noReader(16, nullptr);
  EXPECT_EQ(noReader.Read(&c, 1), BUFFER_NO_STREAM);
}

TEST(Buffers, TypedValuesRoundTripLittleEndian) {
  ScriptedStream stream;
  // The 8-byte value alone is larger than the 7-byte buffer, so it cannot be written in one piece.
  WriteBufferClass w(7, &stream);  // odd capacity: values straddle buffer boundaries
  EXPECT_EQ(w.WriteInt64(int64_t{0x0102030405060708}), 1);
  EXPECT_EQ(w.WriteInt32(uint32_t{0xA1B2C3D4}), 1);
  EXPECT_EQ(w.WriteInt32(int32_t{-2}), 1);
  EXPECT_EQ(w.WriteInt16(uint16_t{0xBEEF}), 1);
  EXPECT_EQ(w.WriteInt8(int8_t{-1}), 1);
  EXPECT_EQ(w.PutChar(0xFF), 0xFF);
  EXPECT_EQ(w.Flush(), 0);
  // 20 bytes in all: 8 + 4 + 4 + 2 + 1 + 1, with no padding between values.
  ASSERT_EQ(stream.data.size(), 8u + 4 + 4 + 2 + 1 + 1);
  EXPECT_EQ(static_cast<uint8_t>(stream.data[0]), 0x08);  // low byte first
  // Byte 8 is the first byte of 0xA1B2C3D4, so its low byte 0xD4 comes first.
  EXPECT_EQ(static_cast<uint8_t>(stream.data[8]), 0xD4);

  // The reader starts at readPos 0 of the same data, so it reads back exactly what the writer
  // sent.
  ReadBufferClass r(5, &stream);
  int64_t a;
  uint32_t b;
  int32_t c;
  uint16_t d;
  int8_t e;
  EXPECT_EQ(r.ReadInt64(&a), 1);
  EXPECT_EQ(r.ReadInt32(&b), 1);
  EXPECT_EQ(r.ReadInt32(&c), 1);
  EXPECT_EQ(r.ReadInt16(&d), 1);
  EXPECT_EQ(r.ReadInt8(&e), 1);
  EXPECT_EQ(a, 0x0102030405060708);
  EXPECT_EQ(b, 0xA1B2C3D4u);
  EXPECT_EQ(c, -2);
  EXPECT_EQ(d, 0xBEEF);
  EXPECT_EQ(e, -1);
  EXPECT_EQ(r.GetChar(), 0xFF);
  EXPECT_EQ(r.GetChar(), -1);  // end of the stream
  uint32_t partial;
  // No bytes are left after the 20, so a four-byte read returns 0, not 1.
  EXPECT_EQ(r.ReadInt32(&partial), 0);
}

TEST(ReadBuffer, LongReadsRefillAndStopAtTheEnd) {
  ScriptedStream stream;
  stream.data = Bytes(40);
  ReadBufferClass r(16, &stream);
  std::string out(40, '\0');
  EXPECT_EQ(r.Read(out.data(), 40), 40);
  EXPECT_EQ(out, stream.data);

  stream.readPos = 0;
  ReadBufferClass r2(16, &stream);
  std::string more(100, '\0');
  // Asking for more than the stream holds returns only what was there, not an error.
  EXPECT_EQ(r2.Read(more.data(), 100), 40);  // short at the end of the stream
  EXPECT_EQ(more.substr(0, 40), stream.data);

  ScriptedStream failing;
  failing.failReads = true;
  ReadBufferClass r3(16, &failing);
  EXPECT_EQ(r3.Read(more.data(), 10), BUFFER_STREAM_ERROR);
  // After a failed read, GetChar gives -1, the same as at the end of the stream.
  EXPECT_EQ(r3.GetChar(), -1);
}

TEST(FileStream, RoundTripThroughARealFile) {
  ScopedTempDir dir;
  std::string path = dir.file("msg.eml");
  std::string payload = Bytes(100000);
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    FileStreamClass stream(f);
    WriteBufferClass w(16384, &stream);
    // 101 writes of up to 999 bytes; the last one takes the remaining 100000 - 100 * 999 = 100
    // bytes.
    for (size_t i = 0; i < payload.size(); i += 999)
      ASSERT_GT(w.Write(payload.data() + i, static_cast<int>(std::min<size_t>(999, payload.size() - i))), 0);
    EXPECT_EQ(w.Flush(), 0);
    EXPECT_EQ(stream.LastError(), 0);
    std::fclose(f);
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  FileStreamClass stream(f);
  ReadBufferClass r(4096, &stream);
  std::string back(payload.size() + 10, '\0');
  // The request is 10 bytes larger than the file, so the count returned must equal the file's
  // size.
  EXPECT_EQ(r.Read(back.data(), static_cast<int>(back.size())), static_cast<int>(payload.size()));
  back.resize(payload.size());
  EXPECT_EQ(back, payload);
  std::fclose(f);

  // A FileStreamClass without a FILE fails every read and write with -1 and is not OK.
  FileStreamClass empty;
  char c;
  EXPECT_EQ(empty.Read(&c, 1), -1);
  EXPECT_EQ(empty.Write(&c, 1), -1);
  EXPECT_FALSE(empty.IsOK());
}

TEST(FileStream, FullDeviceIsAFailureNotASuccess) {
  FILE* f = std::fopen("/dev/full", "wb");
  if (f == nullptr) GTEST_SKIP() << "/dev/full missing";
  // Without stdio buffering each fwrite reaches the device at once, so the failure of a write to
  // /dev/full shows on this call and not only at fclose.
  std::setvbuf(f, nullptr, _IONBF, 0);
  FileStreamClass stream(f);
  WriteBufferClass w(16, &stream);
  std::string payload = Bytes(16);
  EXPECT_EQ(w.Write(payload.data(), 16), BUFFER_STREAM_ERROR);
  EXPECT_NE(stream.LastError(), 0);
  EXPECT_FALSE(stream.IsOK());
  // Once the stream has failed, later writes are refused as BUFFER_STREAM_NOT_OK.
  EXPECT_EQ(w.Write(payload.data(), 4), BUFFER_STREAM_NOT_OK);
  std::fclose(f);
}

TEST(Unix2DosFilter, EveryLineEndBecomesCrLf) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"a\r\nb", "a\r\nb"},
      {"a\n\rb", "a\r\nb"},
      {"a\n\nb", "a\r\n\r\nb"},
      {"a\r\n\r\nb", "a\r\n\r\nb"},
      {"a\r\r\n", "a\r\n\r\n"},
      {"end\n", "end\r\n"},
      {"\r", "\r\n"},
      {"", ""},
      {"plain", "plain"},
  };
  Unix2DosFilter f;
  for (const Case& c : cases) {
    // Reset before each case so a line end at the end of one input cannot combine with the start
    // of the next.
    f.Reset();
    EXPECT_EQ(f.Apply(c.in), c.out) << "input: " << testing::PrintToString(std::string(c.in));
  }
}

TEST(DFile, OpenModesAndFailures) {
  ScopedTempDir dir;
  std::string path = dir.file("data.bin");
  DFile file;
  try {
    // Mode 0 opens read only, so a missing file throws an XFileException that carries ENOENT.
    file.Open(dir.file("missing"), 0);
    FAIL() << "opening a missing file must raise";
  } catch (const XFileException& e) {
    EXPECT_EQ(e.Error(), ENOENT);
  }
  file.Open(path, DFILE_WRITE | DFILE_READWRITE_NEW);
  // Ten bytes into an 8-byte buffer: GetLength and Read below must still see all ten bytes.
  file.SetBufferSize(8);
  file.Write("0123456789", 10);
  EXPECT_EQ(file.Tell(), 10);
  file.Seek(2, SEEK_SET);
  EXPECT_EQ(file.GetLength(), 10);
  EXPECT_EQ(file.Tell(), 2);  // length does not move the position
  char buf[4] = {};
  EXPECT_EQ(file.Read(buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "234");
  // The file is cut to its first four bytes, which the read-only open checks.
  file.SetLength(4);
  EXPECT_EQ(file.GetLength(), 4);
  file.Close();

  file.Open(path, 0);  // read only
  EXPECT_EQ(file.Read(buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(file.Read(buf, 4), 0u);
  EXPECT_THROW(file.Write("x", 1), XFileException);
  file.Close();
  // Tell on a closed file throws and does not return a position.
  EXPECT_THROW(file.Tell(), XFileException);

  file.Open("/dev/full", DFILE_WRITE);
  // With no buffer the write reaches /dev/full at once and throws, not later on Close.
  file.SetBufferSize(0);
  EXPECT_THROW(file.Write("x", 1), XFileException);
}

}  // namespace
