// OfflineMailProcessor: the background scanner of messages held for scanning. Stand-in until the
// scanner is built: it runs no thread and holds nothing.
#pragma once
#include "MessageId.h"

class OfflineMailProcessor {
 public:
  OfflineMailProcessor() = default;
  virtual ~OfflineMailProcessor() = default;
  OfflineMailProcessor(const OfflineMailProcessor&) = delete;
  OfflineMailProcessor& operator=(const OfflineMailProcessor&) = delete;

  // Takes the messages held for scanning back from the archive.
  virtual int ReloadHeldMessages() { return 0; }
  virtual int Start() { return 0; }
  virtual void Wake() {}
  // Takes a stored message held for scanning (CHECK 'B' or 'C').
  virtual void Enqueue(const MessageId& /*id*/, char /*check*/) {}
};
