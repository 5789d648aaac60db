// TraceCapture: trace lines of one test, read back from a temporary LOG folder.
#include "support/TraceCapture.h"

#include <fstream>

#include "TraceLog.h"

TraceCapture::TraceCapture() {
  StartTraceLog();
  // Logging is switched off and flushed before the path changes, so lines still pending go to the
  // old file rather than the test's.
  SetTraceLogEnabled(false);
  TraceLogFlush();
  SetTraceLogPath((dir_.path() + "/").c_str());
  SetTraceMasks(0xFFFFFFFFu, 0xFFFFFFFFu);
  SetTraceLogEnabled(true);
  TraceLogFlush();
}

TraceCapture::~TraceCapture() {
  TraceLogFlush();
  SetTraceLogEnabled(false);
  TraceLogFlush();
}

std::vector<std::string> TraceCapture::Lines() {
  // The flush puts buffered lines into the file before it is read. When there is no current file
  // name, the list is empty.
  TraceLogFlush();
  std::vector<std::string> lines;
  const std::string file = TraceLogFileName();
  if (file.empty()) return lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> TraceCapture::Texts() {
  std::vector<std::string> texts;
  for (const std::string& line : Lines()) {
    // "[hh:mm:ss],(tid),C,L,text"
    if (line.size() < 12 || line[0] != '[' || line[9] != ']') continue;
    // Example: in "[12:00:00],(42),A,1,hello" the ")," after the thread id is at 14, and the text
    // starts six characters on, at 20. Lines shorter than 12, or without this shape, are skipped.
    size_t pos = line.find("),", 11);
    if (pos == std::string::npos || pos + 6 > line.size()) continue;
    texts.push_back(line.substr(pos + 6));
  }
  return texts;
}

int TraceCapture::Count(const std::string& text) {
  int n = 0;
  // Texts are compared whole, so a text that only contains the argument is not counted.
  for (const std::string& t : Texts()) n += t == text;
  return n;
}
