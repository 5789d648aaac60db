// RandomNumber: MD5 over a 16-byte state and the tick count; SystemRandom adds getrandom bytes at every
// step, MessageIdRandom once at its first step.
#include "RandomNumber.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "CipherBytes.h"
#include "MD5.h"

constinit RandomNumber MessageIdRandom(RandomNumber::ProcessEntropy);
constinit RandomNumber SystemRandom(RandomNumber::SystemEntropy);

namespace {

std::atomic<uint32_t (*)()> g_tickSource{nullptr};

uint32_t MonotonicMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

// Fills the buffer from the kernel's random source; false when it cannot.
bool SystemBytes(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= size_t(got);
  }
  return true;
}

}  // namespace

uint32_t RandomNumber::TickCount() {
  auto source = g_tickSource.load(std::memory_order_acquire);
  return source ? source() : MonotonicMilliseconds();
}

void RandomNumber::SetTickSource(uint32_t (*source)()) {
  g_tickSource.store(source, std::memory_order_release);
}

void RandomNumber::MixSystemEntropyLocked() {
  if (entropyMixed_) return;
  uint8_t bytes[16];
  if (SystemBytes(bytes, sizeof bytes)) {
    for (int i = 0; i < 4; ++i) state_[i] ^= LoadLE32(bytes + 4 * i);
    SecureZero(bytes, sizeof bytes);
  }
  entropyMixed_ = true;
}

uint32_t RandomNumber::StepLocked() {
  if (source_ != TickOnly) MixSystemEntropyLocked();
  uint8_t input[20 + 16];
  size_t length = 20;
  for (int i = 0; i < 4; ++i) StoreLE32(input + 4 * i, state_[i]);
  StoreLE32(input + 16, TickCount());
  if (source_ == SystemEntropy && SystemBytes(input + 20, 16)) length += 16;
  MD5Class md5;
  md5.Update(input, length);
  uint8_t digest[16];
  md5.Final(digest);
  for (int i = 0; i < 4; ++i) state_[i] = LoadLE32(digest + 4 * i);
  SecureZero(input, sizeof input);
  SecureZero(digest, sizeof digest);
  return state_[0];
}

void RandomNumber::Seed(uint32_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  // The kernel bytes go in first, so the seed only replaces one of the four secret words.
  if (source_ != TickOnly) MixSystemEntropyLocked();
  state_[0] = value;
  StepLocked();
}

uint32_t RandomNumber::Next() {
  std::lock_guard<std::mutex> hold(lock_);
  return StepLocked();
}
