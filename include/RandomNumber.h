// RandomNumber: the small MD5-based generator of message identifiers, MIME boundaries, login
// challenges and record identifiers, and the two process-wide instances.
#pragma once
#include <cstdint>
#include <mutex>

class RandomNumber {
 public:
  // SystemEntropy also mixes bytes of the kernel's random source (getrandom) into the state, at
  // first use and at every step, so that its numbers cannot be predicted from the clock.
  // ProcessEntropy mixes them in once, at first use: each process draws its own sequence (processes
  // started in the same millisecond included), and every step after that is the plain MD5 step.
  enum Source { TickOnly, SystemEntropy, ProcessEntropy };

  constexpr explicit RandomNumber(Source source = TickOnly) : source_(source) {}
  RandomNumber(const RandomNumber&) = delete;
  RandomNumber& operator=(const RandomNumber&) = delete;

  // The first state word becomes the value, then Next runs.
  void Seed(uint32_t value);
  // The state becomes MD5(state || tick count, little-endian [|| 16 system bytes]); the result is
  // the first state word.
  uint32_t Next();

  // Millisecond tick count (wraps after 49.7 days) as the generator reads it. Tests may replace
  // the source; null restores the system's monotonic clock.
  static uint32_t TickCount();
  static void SetTickSource(uint32_t (*source)());

 private:
  uint32_t StepLocked();
  void MixSystemEntropyLocked();

  std::mutex lock_;
  uint32_t state_[4] = {0, 0, 0, 0};
  Source source_;
  bool entropyMixed_ = false;
};

// Never seeded; its state starts from the kernel's random source (ProcessEntropy), so that the message
// identifiers of processes that run at once differ. Serves message identifiers, MIME boundaries, the
// ETRN queue and the APOP stamp.
extern RandomNumber MessageIdRandom;
// Seeded at start and from the kernel's random source; serves the administration login challenge,
// the random lead bytes of the cipher and new account and job identifiers.
extern RandomNumber SystemRandom;
