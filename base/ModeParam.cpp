// ModeParam: the dial-up schedule view (hour mask or a sorted list of times of day).
#include "ModeParam.h"

#include <cstdlib>

uint16_t ModeParam::GetTimeCount() const {
  if (times_ == nullptr || *times_ == nullptr) return 0;
  return (*times_)[0];
}

bool ModeParam::UsesHourMask() const {
  if (hourMask_ == nullptr) return true;
  return (*hourMask_ & 0x80000000u) == 0;
}

uint16_t ModeParam::TimeAt(uint16_t i) const {
  if (i >= GetTimeCount()) return 0;
  return (*times_)[1 + i];
}

void ModeParam::SortTimes() {
  if (times_ == nullptr || *times_ == nullptr) return;
  uint16_t* list = *times_;
  uint16_t count = list[0];
  uint16_t* t = list + 1;
  // Exchange sort, repeated until a pass makes no exchange.
  bool exchanged = true;
  while (exchanged) {
    exchanged = false;
    for (uint16_t i = 1; i < count; ++i) {
      if (t[i - 1] > t[i]) {
        uint16_t v = t[i - 1];
        t[i - 1] = t[i];
        t[i] = v;
        exchanged = true;
      }
    }
  }
  uint16_t kept = 0;
  for (uint16_t i = 0; i < count; ++i)
    if (kept == 0 || t[kept - 1] != t[i]) t[kept++] = t[i];
  list[0] = kept;
  if (kept == 0) {
    std::free(list);
    *times_ = nullptr;
  }
}
