// Base64 codec: RFC 4648 vectors both ways, the decoder's stop rules, sizes and malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Base64.h"

namespace {

std::string Encode(const std::string& bytes) {
  std::vector<char> out(Base64EncodedSize(bytes.size()));
  size_t n = Base64Encode(bytes.data(), bytes.size(), out.data());
  EXPECT_EQ(n, std::strlen(out.data()));
  return out.data();
}

// Decoded bytes, or "<error>" for -1.
std::string Decode(const char* text) {
  std::vector<uint8_t> out(Base64DecodedSizeOf(text));
  int n = Base64Decode(text, out.data());
  if (n < 0) return "<error>";
  EXPECT_LT(size_t(n), out.size());
  EXPECT_EQ(out[n], 0) << "decoded bytes are NUL-terminated";
  return std::string(reinterpret_cast<char*>(out.data()), size_t(n));
}

}  // namespace

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(Encode(plain), coded);
    EXPECT_EQ(Decode(coded), plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  for (size_t n = 0; n < 300; n += 7) {
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(char((i * 37 + 11) & 0xFF));
    std::string coded = Encode(bytes);
    EXPECT_EQ(coded.size() + 1, Base64EncodedSize(n));
    EXPECT_EQ(Decode(coded.c_str()), bytes) << n;
  }
}

TEST(Base64, DecoderStopsAtQuestionMarkAndAfterPaddedGroup) {
  const std::pair<const char*, const char*> cases[] = {
      {"Zm9v?=", "foo"},         // end of an encoded word's payload
      {"Zm8?Zm9v", "fo"},        // group cut by '?' counts as padded
      {"Zm8", "fo"},             // group cut by the end
      {"Zg", "f"},
      {"Zm8=Zm9v", "fo"},        // nothing is read after a padded group
      {"Zg==*", "f"},            // ... not even a bad character
      {"Z", ""},                 // six bits make no byte
  };
  for (const auto& [coded, plain] : cases) EXPECT_EQ(Decode(coded), plain) << coded;
}

TEST(Base64, CharactersOutsideTheAlphabetFail) {
  for (const char* coded : {"Zm9*", "Zm 9v", "Zm9v\r\nYmFy", "Zm9v-_"})
    EXPECT_EQ(Decode(coded), "<error>") << coded;
}

TEST(Base64, InPlaceDecoding) {
  char text[] = "Zm9vYmFy";
  int n = Base64Decode(text, reinterpret_cast<uint8_t*>(text));
  ASSERT_EQ(n, 6);
  EXPECT_STREQ(text, "foobar");
}

TEST(Base64, CharacterTables) {
  EXPECT_EQ(Base64Value('A'), 0);
  EXPECT_EQ(Base64Value('/'), 63);
  EXPECT_EQ(Base64Value('='), 0);
  EXPECT_EQ(Base64Value('*'), 255);
  EXPECT_EQ(Base64Char(0), 'A');
  EXPECT_EQ(Base64Char(62), '+');
  EXPECT_EQ(Base64Char(255), '=');
  int valid = 0;
  for (int c = 0; c < 256; ++c) {
    valid += IsBase64Char(uint8_t(c));
    EXPECT_EQ(IsBase64Char(uint8_t(c)), Base64Value(uint8_t(c)) != 255) << c;
  }
  EXPECT_EQ(valid, 65);
}

TEST(Base64, SizeRules) {
  EXPECT_EQ(Base64EncodedSize(0), 1u);
  EXPECT_EQ(Base64EncodedSize(1), 5u);
  EXPECT_EQ(Base64EncodedSize(3), 5u);
  EXPECT_EQ(Base64EncodedSize(4), 9u);
  EXPECT_EQ(Base64DecodedSize(4), 4u);
  EXPECT_EQ(Base64DecodedSize(5), 7u);
  EXPECT_EQ(Base64DecodedSizeOf("Zm9vYmFy"), 7u);
  EXPECT_EQ(Base64DecodedSizeOf(nullptr), 1u);
}

TEST(Base64, DecoderStaysInsideItsBufferForAnyInput) {
  // Random texts over the alphabet, padding, '?' and a stray byte; the output buffer is sized exactly
  // by Base64DecodedSizeOf, so a write past it shows under AddressSanitizer.
  const char pool[] = "AZaz09+/==??*";
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    seed = seed * 1103515245 + 12345;
    std::string text(seed % 23, 'A');
    for (char& c : text) {
      seed = seed * 1103515245 + 12345;
      c = pool[(seed >> 16) % (sizeof pool - 1)];
    }
    std::vector<uint8_t> out(Base64DecodedSizeOf(text.c_str()));
    int n = Base64Decode(text.c_str(), out.data());
    EXPECT_LT(n, int(out.size())) << text;
  }
}
