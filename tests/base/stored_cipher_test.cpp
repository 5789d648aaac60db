// StoredCipher: the enciphered text and block forms, their sizes, and the bounds of deciphering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Base64.h"
#include "StoredCipher.h"
#include "TextUtil.h"

namespace {

using HeapBytes = std::unique_ptr<uint8_t, HeapFree>;

class StoredCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize];
    for (int k = 0; k < StoredCipher::ContextCount; ++k)
      for (size_t i = 0; i < StoredCipher::KeySize; ++i) keys[k][i] = uint8_t(k * 16 + i);
    ASSERT_EQ(StoredCipher::Init(keys), 0);
  }
  void TearDown() override { StoredCipher::Clear(); }

  // Enciphers raw plain bytes (lead byte included) under context k and returns them in Base64.
  static std::string RawBase64(int k, const std::vector<uint8_t>& plain) {
    RC6Context work = StoredCipher::CopyContext(k);
    std::vector<uint8_t> out(RoundUpToMultiple(plain.size(), 16));
    size_t n = work.EncryptFinal(plain.data(), plain.size(), out.data());
    std::vector<char> text(Base64EncodedSize(n));
    Base64Encode(out.data(), n, text.data());
    return text.data();
  }
};

}  // namespace

TEST_F(StoredCipherTest, EncipherTextSizes) {
  const struct {
    size_t length;
    size_t blocks;
  } cases[] = {{0, 1}, {14, 1}, {15, 2}, {30, 2}, {31, 3}};
  for (const auto& c : cases) {
    std::string text(c.length, 'p');
    HeapText coded(StoredCipher::EncipherText(StoredCipher::AccountPassword, text.c_str()));
    ASSERT_TRUE(coded);
    EXPECT_EQ(std::strlen(coded.get()), Base64EncodedSize(c.blocks * 16) - 1) << c.length;
    HeapText plain(StoredCipher::DecipherText(StoredCipher::AccountPassword, coded.get()));
    EXPECT_STREQ(plain.get(), text.c_str());
  }
  HeapText empty(StoredCipher::EncipherText(0, nullptr));
  EXPECT_EQ(std::strlen(empty.get()), 24u);
}

TEST_F(StoredCipherTest, ContextsAreKeyedApartAndNeverChanged) {
  HeapText coded(StoredCipher::EncipherText(StoredCipher::RobotPassword, "s3cret"));
  HeapText wrong(StoredCipher::DecipherText(StoredCipher::AccountPassword, coded.get()));
  EXPECT_STRNE(wrong.get(), "s3cret");
  // A context copy that is used and left with pending input does not touch the keyed one.
  RC6Context copy = StoredCipher::CopyContext(StoredCipher::RobotPassword);
  uint8_t out[16];
  copy.EncryptUpdate(reinterpret_cast<const uint8_t*>("abc"), 3, out);
  HeapText right(StoredCipher::DecipherText(StoredCipher::RobotPassword, coded.get()));
  EXPECT_STREQ(right.get(), "s3cret");
  // The same operations with an explicitly keyed context (as the registry stream passes).
  HeapText viaContext(StoredCipher::DecipherText(StoredCipher::CopyContext(1), coded.get()));
  EXPECT_STREQ(viaContext.get(), "s3cret");
}

TEST_F(StoredCipherTest, DecipherTextOfBadInputGivesEmptyText) {
  std::vector<uint8_t> noNul(32, 'x');  // lead byte and 31 bytes, no NUL anywhere
  std::string cases[] = {
      RawBase64(0, noNul),
      "*not base64*",
      "QUJD",  // three bytes: no whole block
      "",
  };
  for (const auto& text : cases) {
    HeapText plain(StoredCipher::DecipherText(0, text.c_str()));
    ASSERT_TRUE(plain) << text;
    EXPECT_STREQ(plain.get(), "") << text;
  }
  HeapText missing(StoredCipher::DecipherText(0, nullptr));
  EXPECT_STREQ(missing.get(), "");
  // Bytes after the text's NUL other than the cipher's padding: not a text the cipher wrote.
  std::vector<uint8_t> twoTexts = {'L', 'a', 'b', 0, 'c', 'd', 0};
  HeapText first(StoredCipher::DecipherText(0, RawBase64(0, twoTexts).c_str()));
  EXPECT_STREQ(first.get(), "");
}

// Only what EncipherText wrote under the same key deciphers: whole blocks holding the lead byte, a
// UTF-8 text, its NUL and nothing but the cipher's padding. Bytes past the last whole block, random
// bytes and a text that is not UTF-8 give no text (never a part of them taken as one).
TEST_F(StoredCipherTest, OnlyAWholeEncipheredTextDeciphers) {
  auto base64 = [](const std::vector<uint8_t>& bytes) {
    std::vector<char> text(Base64EncodedSize(bytes.size()));
    Base64Encode(bytes.data(), bytes.size(), text.data());
    return std::string(text.data());
  };
  auto sealed = [](const char* text) {
    size_t size = 0;
    HeapBytes block(StoredCipher::EncipherBlock(0, text, std::strlen(text) + 1, &size));
    return std::vector<uint8_t>(block.get(), block.get() + size);
  };
  for (const char* text : {"", "pw", "p\xc3\xa4sswort", "fourteen chars", "a longer secret of forty characters here"}) {
    HeapText clear(StoredCipher::DecipherText(0, base64(sealed(text)).c_str()));
    EXPECT_STREQ(clear.get(), text);
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (size_t extra : {1, 5, 15}) {
    std::vector<uint8_t> longer = sealed("secret");
    longer.insert(longer.end(), extra, 'z');
    cases.push_back({"bytes past the last whole block", longer});
  }
  cases.push_back({"a text that is not UTF-8", [&] {
                     std::vector<uint8_t> b = {'L', 0xff, 0xfe, 'x', 0};
                     const std::string text = RawBase64(0, b);
                     std::vector<uint8_t> raw(Base64DecodedSizeOf(text.c_str()));
                     raw.resize(size_t(Base64Decode(text.c_str(), raw.data())));
                     return raw;
                   }()});
  cases.push_back({"a text enciphered under another key", sealed("secret")});
  uint32_t seed = 12345;
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> random(32);
    for (uint8_t& b : random) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    cases.push_back({"random bytes", random});
  }
  for (const Case& c : cases) {
    const int k = std::string(c.what) == "a text enciphered under another key" ? 1 : 0;
    HeapText clear(StoredCipher::DecipherText(k, base64(c.bytes).c_str()));
    ASSERT_TRUE(clear);
    EXPECT_STREQ(clear.get(), "") << c.what;
  }
}

TEST_F(StoredCipherTest, BlocksKeepPaddingAndNeverReturnUndecipheredBytes) {
  const char secret[] = "block secret";  // 13 bytes with its NUL
  size_t size = 0;
  HeapBytes block(StoredCipher::EncipherBlock(2, secret, sizeof secret, &size));
  ASSERT_TRUE(block);
  EXPECT_EQ(size, RoundUpToMultiple(sizeof secret + 1, 16));
  size_t plainSize = 0;
  HeapBytes plain(StoredCipher::DecipherBlock(2, block.get(), size, &plainSize));
  ASSERT_EQ(plainSize, 15u);
  EXPECT_EQ(std::memcmp(plain.get(), secret, sizeof secret), 0);
  EXPECT_EQ(plain.get()[sizeof secret], 0x80) << "padding stays in the output";

  // A trailing partial block was never deciphered: it is not returned.
  std::vector<uint8_t> longer(block.get(), block.get() + size);
  longer.resize(size + 7, 0xAB);
  HeapBytes cut(StoredCipher::DecipherBlock(2, longer.data(), longer.size(), &plainSize));
  EXPECT_EQ(plainSize, 15u);

  EXPECT_EQ(StoredCipher::DecipherBlock(2, nullptr, 16, &plainSize), nullptr);
  EXPECT_EQ(plainSize, 0u);
  EXPECT_EQ(StoredCipher::DecipherBlock(2, block.get(), 15, &plainSize), nullptr);
  EXPECT_EQ(plainSize, 0u);

  HeapBytes empty(StoredCipher::EncipherBlock(3, nullptr, 0, &size));
  EXPECT_EQ(size, 16u);
}

TEST_F(StoredCipherTest, RandomLeadByteVariesTheCipherText) {
  // With 256 lead values, 20 encipherments of one text are all equal with negligible chance.
  HeapText first(StoredCipher::EncipherText(0, "same"));
  bool differs = false;
  for (int i = 0; i < 20 && !differs; ++i) {
    HeapText again(StoredCipher::EncipherText(0, "same"));
    differs = std::strcmp(first.get(), again.get()) != 0;
  }
  EXPECT_TRUE(differs);
}

TEST(StoredCipherUnkeyed, RefusesToEncipherWithoutKeys) {
  StoredCipher::Clear();
  EXPECT_FALSE(StoredCipher::IsInitialized());
  EXPECT_EQ(StoredCipher::EncipherText(0, "secret"), nullptr);
  size_t size = 1;
  EXPECT_EQ(StoredCipher::EncipherBlock(0, "x", 1, &size), nullptr);
  EXPECT_EQ(size, 0u);
  HeapText plain(StoredCipher::DecipherText(0, "AAAAAAAAAAAAAAAAAAAAAA=="));
  EXPECT_STREQ(plain.get(), "");
  EXPECT_FALSE(StoredCipher::CopyContext(7).IsKeyed());
}
