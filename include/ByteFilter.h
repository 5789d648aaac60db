// ByteFilter: a byte-at-a-time filter with a state and the last result. Unix2DosFilter turns every
// line end (CR, LF, CR LF or LF CR) into CR LF.
//
// Feeding protocol: call Put(c) with the same input byte while it returns FILTER_DELIVER (Output()
// then holds a pending byte to emit). FILTER_PASS: emit c itself. FILTER_HELD / FILTER_QUEUED: c was
// taken; go on with the next input. At the end feed FILTER_END until FILTER_FINISHED.
#pragma once
#include <cstdint>
#include <string>

enum : int {
  FILTER_PASS = 0,
  FILTER_DELIVER = 1,
  FILTER_HELD = -1,
  FILTER_FINISHED = -2,
  FILTER_QUEUED = -3,
  FILTER_END = -1,  // as input: the end of the input
};

class ByteFilter {
 public:
  virtual ~ByteFilter() = default;
  // Runs the filter on one byte (0..255) or FILTER_END and keeps the result.
  int Put(int c) {
    result_ = Step(c);
    return result_;
  }
  virtual void Reset() {
    state_ = 0;
    result_ = 0;
  }
  int Result() const { return result_; }
  // The byte to emit after FILTER_DELIVER.
  uint8_t Output() const { return output_; }

  // Runs the whole text through the filter.
  std::string Apply(const std::string& input);

 protected:
  virtual int Step(int c) = 0;
  int state_ = 0;
  int result_ = 0;
  uint8_t output_ = 0;
};

class Unix2DosFilter : public ByteFilter {
 public:
  void Reset() override;

 protected:
  int Step(int c) override;

 private:
  void Queue(uint8_t b) { pending_[count_++] = b; }
  uint8_t pending_[3] = {};
  int count_ = 0;
  int head_ = 0;
};
