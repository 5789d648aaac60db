// JobRounds: how many routing cycles a job has behind it. A mailbox that forwards and keeps a copy
// queues the copy as a job of its own; the copy carries the cycles of the job that queued it (so a
// job that carries any is such a copy). A copy ends at a mailbox that holds the message already; one
// that never reaches such a mailbox ends after as many cycles as a loop through redirections does.
// The count lives in SNDFLAGS bits 16 to 23, which only the delivery session reads.
#pragma once
#include <cstdint>

namespace JobRounds {

constexpr uint32_t kShift = 16;
constexpr uint32_t kMask = 0xFFu << kShift;

// The cycles the job brings along (0 for a job that was not queued as a copy).
inline int Carried(uint32_t sendFlags) { return int((sendFlags & kMask) >> kShift); }

// sendFlags with `rounds` as the carried count (kept within the field).
inline uint32_t Carry(uint32_t sendFlags, int rounds) {
  const uint32_t count = rounds < 0 ? 0u : rounds > 0xFF ? 0xFFu : uint32_t(rounds);
  return (sendFlags & ~kMask) | (count << kShift);
}

}  // namespace JobRounds
