// MailTextScanner: the byte-at-a-time mail text filters.
#include "MailTextScanner.h"

#include <cctype>
#include <cstring>

namespace {

// States of the header/body line machine shared by ScanHeaderFields and ScanHeaderEnd.
enum : int {
  kLineStart = 0,   // at the start of a header line
  kName = 1,        // collecting a field name (held back)
  kNameBlanks = 2,  // blanks between the name and the colon (held back)
  kValue = 3,       // in a field's value (or a line that is no field)
  kValueCR = 4,     // CR seen in a header line
  kEmptyCR = 5,     // CR at the start of a header line: the empty line
  kDot = 6,         // "." at a line start
  kDotCR = 7,       // "." CR at a line start
  kBodyStart = 8,   // at the start of a body line
  kBody = 9,        // inside a body line
};

char Upper(int c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

}  // namespace

bool IsHeaderNameChar(int c) {
  if (c <= 0x20 || c > 0xFF) return false;
  if (c < 0x80 && std::isspace(c)) return false;
  return c != '.' && c != ':' && c != ';';
}

void MailTextScanner::ReleaseHeld() {
  queue_.Push(held_);
  held_.clear();
  name_.clear();
}

// The "." line: "." CR LF or "." LF, at any line start. Returns true when c completed it (state is
// then the end state); otherwise updates the line states for c.
bool MailTextScanner::EndLine(int c) {
  switch (state_) {
    case kDot:
      if (c == '\n') return state_ = kEndState, true;
      state_ = c == '\r' ? kDotCR : (inHeader_ ? kValue : kBody);
      return false;
    case kDotCR:
      if (c == '\n') return state_ = kEndState, true;
      state_ = c == '\r' ? (inHeader_ ? kValueCR : kBody) : (inHeader_ ? kValue : kBody);
      return false;
    default:
      return false;
  }
}

int MailTextScanner::HeaderByte(int c, int count, int width, const char* names,
                                const uint8_t* actions, int& found) {
  switch (state_) {
    case kLineStart:
      if (c == '\r') {
        Emit(c);
        state_ = kEmptyCR;
      } else if (c == '\n') {
        Emit(c);
        inHeader_ = false;
        state_ = kBodyStart;
      } else if (c == ' ' || c == '\t') {
        if (!dropping_) Emit(c);  // continuation of the previous field
        state_ = kValue;
      } else if (c == '.') {
        dropping_ = false;
        Emit(c);
        state_ = kDot;
      } else {
        dropping_ = false;
        bool candidate = false;
        if (IsHeaderNameChar(c) && names && width > 1) {
          char first = Upper(c);
          for (int i = 0; i < count && !candidate; ++i) candidate = names[i * width] == first;
        }
        if (candidate) {
          held_.assign(1, static_cast<char>(c));
          name_.assign(1, Upper(c));
          state_ = kName;
        } else {
          Emit(c);
          state_ = c == '\r' ? kValueCR : kValue;
        }
      }
      break;
    case kName:
    case kNameBlanks:
      if (held_.size() >= kMaxHeaderField) {
        // Nothing held grows past the bound: what is held goes on as a line that is no field.
        ReleaseHeld();
        state_ = kValue;
        return HeaderByte(c, count, width, names, actions, found);
      }
      if (state_ == kName && IsHeaderNameChar(c)) {
        held_.push_back(static_cast<char>(c));
        name_.push_back(Upper(c));
        if (static_cast<int>(name_.size()) > width - 1) {  // longer than any entry: no match
          ReleaseHeld();
          state_ = kValue;
        }
      } else if (c == ' ' || c == '\t') {
        held_.push_back(static_cast<char>(c));
        state_ = kNameBlanks;
      } else if (c == ':') {
        int action = 0;
        for (nameIndex_ = 0; nameIndex_ < count; ++nameIndex_) {
          const char* entry = names + static_cast<size_t>(nameIndex_) * width;
          int cmp = std::strncmp(name_.c_str(), entry, static_cast<size_t>(width));
          if (cmp < 0) break;  // the table is sorted: no later entry can match
          if (cmp == 0) {
            if (nameIndex_ < 64) foundMask_ |= uint64_t(1) << nameIndex_;
            action = actions ? actions[nameIndex_] : 0;
            break;
          }
        }
        if (action == 1) {
          dropping_ = true;
          held_.clear();
          name_.clear();
        } else {
          if (action == 2) ++found;
          held_.push_back(':');
          ReleaseHeld();
        }
        state_ = kValue;
      } else {
        ReleaseHeld();
        state_ = kValue;
        return HeaderByte(c, count, width, names, actions, found);
      }
      break;
    case kValue:
    case kValueCR:
      if (!dropping_) Emit(c);
      if (c == '\n')
        state_ = kLineStart;
      else
        state_ = c == '\r' ? kValueCR : kValue;
      break;
    case kEmptyCR:
      if (c == '\n') {
        Emit(c);
        inHeader_ = false;
        state_ = kBodyStart;
      } else {  // a bare CR at a line start: the line is no field
        dropping_ = false;
        state_ = kValue;
        return HeaderByte(c, count, width, names, actions, found);
      }
      break;
    case kDot:
    case kDotCR:
      Emit(c);
      EndLine(c);
      break;
    case kBodyStart:
      Emit(c);
      state_ = c == '.' ? kDot : (c == '\n' ? kBodyStart : kBody);
      break;
    case kBody:
      Emit(c);
      if (c == '\n') state_ = kBodyStart;
      break;
    default:
      break;
  }
  return Result();
}

int MailTextScanner::ScanHeaderFields(int c, int count, int width, const char* names,
                                      const uint8_t* actions, int& found) {
  if (state_ == kEndState) return -1;
  if (c < 0) {  // end of the input: nothing stays held back
    if (!held_.empty()) ReleaseHeld();
    return Result();
  }
  if (inHeader_) {
    // A new field starts at a line start that is no continuation; its length counts every byte of
    // its lines.
    if (state_ == kLineStart && c != ' ' && c != '\t') fieldBytes_ = 0;
    if (++fieldBytes_ > kMaxHeaderField) fieldTooLong_ = true;
  }
  return HeaderByte(c & 0xFF, count, width, names, actions, found);
}

int MailTextScanner::ScanHeaderEnd(int c) {
  if (state_ == kEndState) return -1;
  if (c < 0) return Result();
  Emit(c);
  switch (state_) {
    case kLineStart:
      if (c == '\n') {
        state_ = kEndState;
      } else if (c == '\r') {
        state_ = kEmptyCR;
      } else {
        state_ = c == '.' ? kDot : kValue;
      }
      break;
    case kEmptyCR:
      state_ = c == '\n' ? kEndState : kValue;
      break;
    case kDot:
    case kDotCR:
      EndLine(c);
      break;
    default:
      if (c == '\n') state_ = kLineStart;
      break;
  }
  return Result();
}

int MailTextScanner::ScanForSend(int c, int lines, int& counter) {
  if (state_ == kEndState) return -1;
  // A line end (CR LF, bare CR or bare LF) is one event; the bytes follow it.
  auto lineEnd = [&]() {
    if (dotPending_) {  // the "." line: passed on, and the copy ends
      queue_.Push(std::string(".\r\n"));
      state_ = kEndState;
      return;
    }
    bool counts = !inHeader_ || lineStart_;
    if (inHeader_ && lineStart_) inHeader_ = false;  // the empty line
    queue_.Push(std::string("\r\n"));
    if (counts && ++counter == lines) {
      queue_.Push(std::string(".\r\n"));
      state_ = kEndState;
      return;
    }
    lineStart_ = true;
  };
  auto byte = [&](int b) {
    if (lineStart_ && b == '.' && !dotPending_) {
      dotPending_ = true;
      lineStart_ = false;
      return;
    }
    if (dotPending_) {
      Emit('.');
      dotPending_ = false;
    }
    Emit(b);
    lineStart_ = false;
  };

  if (pending_) {  // a CR waits for its LF
    pending_ = false;
    lineEnd();
    if (state_ == kEndState) return -1;
    if (c == '\n') return Result();
  }
  if (c < 0) {
    if (dotPending_) {
      Emit('.');
      dotPending_ = false;
    }
    return Result();
  }
  if (c == '\r') {
    pending_ = true;
  } else if (c == '\n') {
    lineEnd();
  } else {
    byte(c);
  }
  return Result();
}

int MailTextScanner::StepEndMarker(int c) {
  if (state_ == kEndState) return -1;
  if (c < 0) return Result();
  Emit(c);
  switch (state_) {
    case kLineStart:
      state_ = c == '.' ? kDot : (c == '\n' ? kLineStart : kValue);
      break;
    case kDot:
      state_ = c == '\n' ? kEndState : (c == '\r' ? kDotCR : (c == '.' ? kValue : kValue));
      break;
    case kDotCR:
      state_ = (c == '\n' || c == '\r') ? kEndState : kValue;
      break;
    default:
      if (c == '\n') state_ = kLineStart;
      break;
  }
  return Result();
}

int MailTextScanner::ScanToEndMarker(int c) {
  if (state_ == kEndState) return -1;
  if (c < 0) {
    if (state_ == kDot) Emit('.');
    if (state_ == kDotCR) queue_.Push(std::string(".\r"));
    state_ = kValue;
    return Result();
  }
  switch (state_) {
    case kLineStart:
      if (c == '.') {
        state_ = kDot;  // held back
      } else {
        Emit(c);
        state_ = c == '\n' ? kLineStart : kValue;
      }
      break;
    case kDot:
      if (c == '\n') {
        state_ = kEndState;
      } else if (c == '\r') {
        state_ = kDotCR;
      } else {
        Emit('.');
        Emit(c);
        state_ = kValue;
      }
      break;
    case kDotCR:
      if (c == '\n' || c == '\r') {
        state_ = kEndState;
      } else {
        queue_.Push(std::string(".\r"));
        Emit(c);
        state_ = kValue;
      }
      break;
    default:
      Emit(c);
      if (c == '\n') state_ = kLineStart;
      break;
  }
  return Result();
}

int MailTextScanner::ScanDotStuff(int c) {
  // state_: 0 not at a line start (the first line), 1 at a line start, 2 after a CR.
  if (c < 0) return Result();
  if (state_ == 2) {  // after a CR: a line starts with this byte (an LF still belongs to the end)
    state_ = 1;
    dots_ = 0;
    if (c == '\n') {
      Emit(c);
      return Result();
    }
  }
  if (c == '\r' || c == '\n') {
    if (state_ == 1 && dots_ > 0) Emit('.');
    Emit(c);
    state_ = c == '\r' ? 2 : 1;
    dots_ = 0;
    return Result();
  }
  Emit(c);
  if (state_ == 1) {
    if (c == '.' && dots_ >= 0)
      ++dots_;
    else
      dots_ = -1;
  }
  return Result();
}
