// The report readers (see ReportReaders.h).
#include "ReportReaders.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include <boost/regex.hpp>

namespace {

// The position of part in text compared without case, or npos.
size_t FindNoCase(std::string_view text, std::string_view part) {
  // std::search with a case-folding predicate; an empty part matches at 0, and bytes are cast to
  // unsigned char so that high characters stay valid for tolower.
  auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads only the leading digits and stops at the first other character, so "" or "x1" give 0; it
// clamps as soon as the value passes INT32_MAX, e.g. "3000000000" reads as 2147483647.
int32_t DecimalValue(std::string_view digits) {
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t ParseAvgReport(std::string_view report) {
  try {
    // Compiled once per process on first use.
    static const boost::regex infect("infect", boost::regex::perl | boost::regex::icase);
    // The line is cut off before its '\n', so '$' marks the end of the line.
    static const boost::regex count("([0-9]+)[ \\t]*$", boost::regex::perl);
    size_t start = 0;
    while (start < report.size()) {
      size_t end = report.find('\n', start);
      if (end == std::string_view::npos) end = report.size();
      std::string_view line = report.substr(start, end - start);
      // Drops the CR of a CR LF line, so that "3 infected 12\r" still ends in digits.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      boost::match_results<std::string_view::const_iterator> m;
      if (boost::regex_search(line.begin(), line.end(), infect) &&
          boost::regex_search(line.begin(), line.end(), m, count, boost::match_single_line)) {
        // Group 1 holds at least one digit, so it is never empty.
        return DecimalValue(std::string_view(&*m[1].first, static_cast<size_t>(m[1].length())));
      }
      // After the last line, end equals the report's size, so start passes it and the loop ends.
      start = end + 1;
    }
  } catch (const std::exception&) {
    // The complexity limit: nothing read.
  }
  return 0;
}

int32_t ParseFProtReport(std::string_view report) {
  // The pattern begins with '\n', so a match always follows a line break and the first line never
  // counts.
  const size_t at = FindNoCase(report, "\ninfected:");
  if (at == std::string_view::npos) return 0;
  // This finds the colon of the match itself.
  size_t p = report.find(':', at);
  if (p == std::string_view::npos) return 0;
  ++p;
  while (p < report.size() && IsSpace(report[p])) ++p;
  // Only blanks after the colon read as 0.
  if (p >= report.size()) return 0;
  // "Infected: 2 files" gives 1 and "Infected: 0" gives 0; "Infected: none" also gives 0, since
  // DecimalValue reads no digits.
  return DecimalValue(report.substr(p)) != 0 ? 1 : 0;
}

int32_t ParseSophosReport(std::string_view report) {
  // An empty report counts as clean.
  if (report.empty()) return 0;
  return FindNoCase(report, "no viruses were discovered") == std::string_view::npos ? 1 : 0;
}
