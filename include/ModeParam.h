// ModeParam: a view over the dial-up schedule of the site settings: a 32-bit hour mask (bit h =
// hour h; bit 31 set = dial at the listed times instead) and a counted list of minutes of the day
// (a heap array of 16-bit words allocated with malloc, the first word the count).
#pragma once
#include <cstdint>

class ModeParam {
 public:
  ModeParam() = default;
  // Attaches to the settings' hour mask and time list; the view never owns them.
  ModeParam(uint32_t* hourMask, uint16_t** times) : hourMask_(hourMask), times_(times) {}
  virtual ~ModeParam() = default;

  void Attach(uint32_t* hourMask, uint16_t** times) {
    hourMask_ = hourMask;
    times_ = times;
  }

  // Number of listed times; 0 without settings or without a list.
  virtual uint16_t GetTimeCount() const;
  // True when bit 31 of the hour mask is clear (dial by hours, not by the list).
  virtual bool UsesHourMask() const;
  // Sorts the list ascending and removes repeated times; an empty list is freed (settings hold none).
  virtual void SortTimes();

  // The listed time at index i (0-based); 0 beyond the count.
  uint16_t TimeAt(uint16_t i) const;

 private:
  uint32_t* hourMask_ = nullptr;
  uint16_t** times_ = nullptr;
};
