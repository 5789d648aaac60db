// ByteFilter and the line-end normaliser Unix2DosFilter.
#include "ByteFilter.h"

std::string ByteFilter::Apply(const std::string& input) {
  std::string out;
  auto feed = [&](int c) {
    int r;
    while ((r = Put(c)) == FILTER_DELIVER) out.push_back(static_cast<char>(Output()));
    if (r == FILTER_PASS && c >= 0) out.push_back(static_cast<char>(c));
  };
  for (unsigned char c : input) feed(c);
  feed(FILTER_END);
  return out;
}

void Unix2DosFilter::Reset() {
  ByteFilter::Reset();
  count_ = 0;
  head_ = 0;
}

// state_: 0 no line end pending, '\r' or '\n' the first byte of a line end held.
int Unix2DosFilter::Step(int c) {
  if (head_ < count_) {  // deliver what is pending before looking at the input
    output_ = pending_[head_++];
    return FILTER_DELIVER;
  }
  count_ = head_ = 0;
  bool lineByte = c == '\r' || c == '\n';
  if (state_ != 0) {
    if (lineByte && c != state_) {  // CR LF or LF CR: one line end
      state_ = 0;
      Queue('\r');
      Queue('\n');
      return FILTER_QUEUED;
    }
    // The held CR or LF stood alone: its CR LF goes out before this byte is looked at again.
    state_ = 0;
    Queue('\r');
    Queue('\n');
    output_ = pending_[head_++];
    return FILTER_DELIVER;
  }
  if (c < 0) return FILTER_FINISHED;
  if (lineByte) {
    state_ = c;
    return FILTER_HELD;
  }
  return FILTER_PASS;
}
