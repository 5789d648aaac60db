// MailTextScanner: byte-at-a-time filters that copy mail text between files and sockets: header field
// recognition and filtering, the end of the header, the POP3 send copy (line ends normalised, header
// plus n body lines), the end-of-data line, and dot doubling. One scanner serves one copy operation.
//
// Every step takes one input byte (0 to 255), or -1 at the end of the input, and returns -1 when the
// end-of-data line (or the scanner's end) was reached, 1 when output bytes are ready and 0 when none
// are. The output goes through the scanner's queue: after each step the caller takes the queued bytes
// (Take / TakeAll), also after a step that returned -1. Since the state lives in the scanner, input may
// arrive in pieces of any size.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Bytes above 0x20 that are not white space, '.', ':' or ';'.
bool IsHeaderNameChar(int c);

// Push at the tail, pop at the head.
class CharQueue {
 public:
  void Push(char c) { bytes_.push_back(c); }
  void Push(const std::string& s) { bytes_ += s; }
  bool Pop(char& c) {
    if (head_ == bytes_.size()) return false;
    c = bytes_[head_++];
    if (head_ == bytes_.size()) Clear();
    return true;
  }
  size_t Size() const { return bytes_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  // Appends every queued byte to out and empties the queue.
  void TakeAll(std::string& out) {
    out.append(bytes_, head_, std::string::npos);
    Clear();
  }
  void Clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::string bytes_;
  size_t head_ = 0;
};

class MailTextScanner {
 public:
  static constexpr int kEndState = 100;
  // The longest header field (its name, value and continuation lines) that ScanHeaderFields takes:
  // a longer one sets FieldTooLong, and the scanner never holds more than this many bytes of it.
  static constexpr size_t kMaxHeaderField = 256 * 1024;

  // Header field recognition while mail text is copied. names: `count` entries of `width` bytes
  // each, upper-case, NUL-terminated, sorted; actions: one byte per name (1 drop the field, 2 keep it
  // and raise `found`, other keep it). Found names set their bit (the table index) in FoundMask().
  int ScanHeaderFields(int c, int count, int width, const char* names, const uint8_t* actions,
                       int& found);
  // Passes the header lines and ends after the empty line (or at the end-of-data line).
  int ScanHeaderEnd(int c);
  // The send copy: bare CR or LF become CR LF; a "." line ends the copy (passed on); each body line
  // end (and the empty line) raises counter, and when it reaches lines, "\r\n.\r\n" takes the place
  // of that line end and the copy ends. Start counter at -1: lines = 0 gives the header block only,
  // lines = n the header and n body lines.
  int ScanForSend(int c, int lines, int& counter);
  // Detects the end-of-data line without holding anything back (the line itself is passed on).
  int StepEndMarker(int c);
  // Copies up to the end-of-data line and drops that line.
  int ScanToEndMarker(int c);
  // Adds one dot to a line that consists only of dots; the first line is never changed.
  int ScanDotStuff(int c);

  bool Take(char& c) { return queue_.Pop(c); }
  void TakeAll(std::string& out) { queue_.TakeAll(out); }
  uint64_t FoundMask() const { return foundMask_; }
  // ScanHeaderFields met a header field longer than kMaxHeaderField (it passed on the bytes all the
  // same, as a line that is no field once the name was held that long); stays set.
  bool FieldTooLong() const { return fieldTooLong_; }
  // Bytes held back (a field name and the blanks after it, until the colon shows what it is).
  size_t HeldBytes() const { return held_.size(); }
  int State() const { return state_; }

 private:
  int Result() const { return state_ == kEndState ? -1 : (queue_.Empty() ? 0 : 1); }
  void Emit(int c) { queue_.Push(static_cast<char>(c)); }
  bool EndLine(int c);  // shared "." line detection; true when c completed it
  void ReleaseHeld();
  int HeaderByte(int c, int count, int width, const char* names, const uint8_t* actions,
                 int& found);

  int state_ = 0;
  bool pending_ = false;  // scanner-specific held state (CR seen, field dropped ...)
  CharQueue queue_;
  // Header scanning.
  std::string held_;      // raw bytes of a name held back
  std::string name_;      // the name collected so far, upper-cased
  int nameIndex_ = 0;
  uint64_t foundMask_ = 0;
  bool dropping_ = false;
  size_t fieldBytes_ = 0;  // bytes of the header field being read, its continuation lines too
  bool fieldTooLong_ = false;
  // Send copy.
  bool lineStart_ = true;
  bool inHeader_ = true;
  bool dotPending_ = false;
  int dots_ = 0;          // dot stuffing: dots seen on the current line, -1 when other bytes were
};

// Runs a scanner step over a whole buffer: step(c) for every byte, collecting the output into out.
// Returns -1 when the scanner reached its end (the rest of the input is not consumed), else 0;
// consumed receives the number of input bytes used.
template <class Step>
int ScanBuffer(MailTextScanner& scanner, const char* data, size_t n, std::string& out, Step&& step,
               size_t* consumed = nullptr) {
  for (size_t i = 0; i < n; ++i) {
    int r = step(static_cast<unsigned char>(data[i]));
    scanner.TakeAll(out);
    if (r < 0) {
      if (consumed) *consumed = i + 1;
      return -1;
    }
  }
  if (consumed) *consumed = n;
  return 0;
}
