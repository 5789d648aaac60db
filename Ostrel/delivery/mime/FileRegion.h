// FileRegion: copying and filling byte ranges between open files, and inserting or removing a range
// inside a file. A file is changed by writing its new content to a temporary file in the same folder
// and renaming that over it, so a failure leaves the old file as it was and never leaves the content
// only in the temporary file.
#pragma once
#include <cstdint>
#include <vector>

// A 32-bit value from four calls of the C library's random generator.
uint32_t Random32();

// Copies length bytes from the current position of `from` to the current position of `to`, in blocks of
// 16384 bytes. 0, or the system error code (EIO when `from` ends early).
int CopyFileRegion(int from, int to, uint64_t length);
// Writes length bytes of the fill byte at the current position of `to`. 0 or the system error code.
int FillFileRegion(int to, uint64_t length, uint8_t fill);

// length > 0: inserts length fill bytes at offset; length < 0: removes -length bytes at offset (up to
// the end of the file). An offset at or beyond the end changes nothing. 0 or the system error code.
int ShiftFileTail(const char* path, uint64_t offset, int64_t length, uint8_t fill);
// A byte range of a file.
struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Removes every range in one rewrite of the file: the ranges may come in any order and overlap;
// what lies beyond the end is ignored. 0 or the system error code.
int RemoveFileRanges(const char* path, std::vector<FileRange> ranges);
// Removes length bytes at offset: ShiftFileTail with the length made negative.
int RemoveFileBytes(const char* path, uint64_t offset, uint64_t length);
