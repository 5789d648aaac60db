// TraceCapture: points the process's trace log at a fresh folder, with every class and level on, for
// the life of the object, and reads back the lines written so far (without their time, thread,
// class and level columns when asked).
#pragma once
#include <string>
#include <vector>

#include "support/ScopedTempDir.h"

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Every line of the current file, as written.
  std::vector<std::string> Lines();
  // The text of each trace line (what follows "[hh:mm:ss],(tid),C,L,"), header lines left out.
  std::vector<std::string> Texts();
  // How many texts equal text.
  int Count(const std::string& text);

 private:
  ScopedTempDir dir_;
};
