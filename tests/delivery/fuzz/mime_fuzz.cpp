// libFuzzer target: the MIME parser, the encoded-word decoder and the mail text scanners over
// arbitrary bytes. Built and run for a bounded time by mime_fuzz_test.py. At its end the target says
// how many inputs reached the parser's bounds (a multipart nested down to kMaxMIMEDepth, a body of
// more than kMaxMIMEParts parts), so that a run shows it tried them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MIMECodecs.h"
#include "MIMEMail.h"
#include "MailTextScanner.h"

namespace {

// Inputs that reached the nesting bound, and a split of more parts than one window holds.
size_t g_deepest = 0;
size_t g_manyParts = 0;

void ReportBounds() {
  std::printf("MIME bounds reached: nesting %zu inputs, parts %zu inputs\n", g_deepest, g_manyParts);
}

void Parse(const char* b, const char* e) {
  MIMEMail<const char*> mail(b, e);
  mail.FindHeaderEnd();
  mail.ParseContentHeaders();
  mail.ExtractHeaders();
  bool closing;
  const char *fb, *fe;
  for (int n = 1; n < 4; ++n)
    if (mail.FindBoundary(n, closing, fb, fe) && (fb < b || fe > e || fb > fe)) __builtin_trap();
  // One split keeps at most kMaxMIMEParts parts; the walk over every part goes on past them.
  const int kept = mail.SplitParts();
  if (kept > kMaxMIMEParts) __builtin_trap();
  const long long parts = mail.ForEachPart([&](const char* pb, const char* pe) {
    if (pb < b || pe > e || pb > pe) __builtin_trap();
  });
  if (parts < kept) __builtin_trap();
  if (parts > kMaxMIMEParts) ++g_manyParts;
  bool deepest = false;
  ForEachMIMELeaf(b, e, [&](const MIMEPart<const char*>& part, int depth) {
    if (depth > kMaxMIMEDepth) __builtin_trap();
    deepest |= depth == kMaxMIMEDepth;
    if (part.begin() < b || part.end() > e || part.bodyBegin() > part.end()) __builtin_trap();
    std::string_view body(part.bodyBegin(), static_cast<size_t>(part.end() - part.bodyBegin()));
    MIMEPart_Base64 b64;
    b64.DecodeToStream(body, [](const char*, size_t) { return true; });
    std::string qp;
    QuotedPrintableDecode(body, qp);
  });
  g_deepest += deepest;
}

template <class Step>
void Scan(const uint8_t* data, size_t size, Step step) {
  MailTextScanner s;
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    int r = step(s, data[i]);
    s.TakeAll(out);
    if (r < 0) return;
  }
  step(s, -1);
  s.TakeAll(out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(ReportBounds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* b = reinterpret_cast<const char*>(data);
  Parse(b, b + size);

  RFC1522Codec codec;
  std::u16string text;
  codec.DecodeText(std::string_view(b, size), text);
  std::string word(b, size);
  DecodeEncodedWordInPlace(word);

  static const char names[][16] = {"MESSAGE-ID", "RECEIVED", "X-UIDL"};
  static const uint8_t actions[] = {1, 2, 1};
  int found = 0, counter = -1;
  Scan(data, size, [&](MailTextScanner& s, int c) {
    return s.ScanHeaderFields(c, 3, 16, &names[0][0], actions, found);
  });
  Scan(data, size, [](MailTextScanner& s, int c) { return s.ScanHeaderEnd(c); });
  Scan(data, size, [&](MailTextScanner& s, int c) { return s.ScanForSend(c, 3, counter); });
  Scan(data, size, [](MailTextScanner& s, int c) { return s.StepEndMarker(c); });
  Scan(data, size, [](MailTextScanner& s, int c) { return s.ScanToEndMarker(c); });
  Scan(data, size, [](MailTextScanner& s, int c) { return s.ScanDotStuff(c); });
  return 0;
}
