// The text form of IPv4 ranges and their merge (see the header).
#include "Brondel/sheets/IPRangeText.h"

#include <algorithm>
#include <vector>

namespace {

QString Address(uint32_t a) {
  return QString::asprintf("%3u.%3u.%3u.%3u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

}  // namespace

QString FormatIPRange(const IPRange& range) {
  const uint64_t end = std::min<uint64_t>(range.End(), 0xFFFFFFFFu);
  return Address(range.first) + QStringLiteral(" => ") + Address(uint32_t(end));
}

bool ParseIPRange(const QString& line, IPRange& range) {
  std::vector<uint32_t> numbers;
  for (int i = 0; i < line.size() && numbers.size() < 8;) {
    if (!line[i].isDigit() || line[i].unicode() > '9') {
      ++i;
      continue;
    }
    uint32_t n = 0;
    for (; i < line.size() && line[i].unicode() >= '0' && line[i].unicode() <= '9'; ++i) {
      n = std::min<uint32_t>(n * 10 + uint32_t(line[i].unicode() - '0'), 1000);
    }
    if (n > 255) return false;
    numbers.push_back(n);
  }
  if (numbers.size() < 4) return false;
  auto address = [&](size_t at) {
    return numbers[at] << 24 | numbers[at + 1] << 16 | numbers[at + 2] << 8 | numbers[at + 3];
  };
  const uint32_t a = address(0);
  const uint32_t b = numbers.size() >= 8 ? address(4) : a;
  range.Set(a, b);
  return true;
}

void MergeIPRange(IPFilterList& list, const IPRange& range) {
  uint64_t first = range.first;
  uint64_t end = range.End();
  // Fold in every range that overlaps or touches the new one until none is left; each fold may widen
  // the range so that it reaches further ranges.
  for (bool folded = true; folded;) {
    folded = false;
    const std::vector<IPRange> ranges = list.Ranges();
    for (size_t i = 0; i < ranges.size(); ++i) {
      const uint64_t f = ranges[i].first;
      const uint64_t e = ranges[i].End();
      if (f <= end + 1 && first <= e + 1) {
        first = std::min(first, f);
        end = std::max(end, e);
        list.RemoveAt(uint32_t(i));
        folded = true;
        break;
      }
    }
  }
  end = std::min<uint64_t>(end, 0xFFFFFFFFu);
  list.Add(IPRange{uint32_t(first), uint32_t(end - first)});
}
