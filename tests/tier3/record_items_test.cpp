// Record items: access by field type, copying, freeing and detaching by field description, the
// name normaliser, and the enciphered field conversions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "GenericDatabaseItem.h"
#include "RC6.h"
#include "support/AllTypesItem.h"

namespace {

uint16_t* Array(std::initializer_list<uint16_t> elements) {
  auto* a = static_cast<uint16_t*>(malloc((elements.size() + 1) * sizeof(uint16_t)));
  a[0] = static_cast<uint16_t>(elements.size());
  size_t i = 1;
  for (uint16_t e : elements) a[i++] = e;
  return a;
}

TEST(RecordItems, AccessByTypeOnly) {
  SmartRef<AllTypes> item(new AllTypes());
  item->number = 7;
  item->text = strdup("t");
  item->secret = strdup("s");
  EXPECT_EQ(7, item->GetNumber(0));
  EXPECT_EQ(0, item->GetNumber(1));         // a text field is not a number
  EXPECT_EQ(nullptr, item->GetText(0));     // a number field is not a text
  EXPECT_STREQ("t", item->GetText(1));
  EXPECT_STREQ("s", item->GetText(3));      // enciphered texts are texts in memory
  EXPECT_EQ(nullptr, item->GetWide(1));
  EXPECT_EQ(nullptr, item->NumberPtr(9));
  EXPECT_EQ(&item->wide, item->WidePtr(5));
}

TEST(RecordItems, CopyFreeAndDetach) {
  SmartRef<AllTypes> from(new AllTypes());
  from->number = -3;
  from->text = strdup("NAME");
  from->array = Array({});  // count 0: copied as one element holding 0
  from->secret = nullptr;
  from->block.Assign("abc", 3);
  from->wide = static_cast<char16_t*>(malloc(3 * sizeof(char16_t)));
  from->wide[0] = u'h';
  from->wide[1] = u'i';
  from->wide[2] = 0;
  from->extra = 11;

  SmartRef<AllTypes> to(new AllTypes());
  to->secret = strdup("old");  // replaced by the copy's null
  to->CopyFrom(from.Get());
  EXPECT_EQ(-3, to->number);
  EXPECT_STREQ("name", to->text);  // AfterRead ran
  EXPECT_EQ(1, to->reads);
  ASSERT_NE(nullptr, to->array);
  EXPECT_EQ(0, to->array[0]);
  EXPECT_EQ(nullptr, to->secret);
  EXPECT_EQ(3u, to->block.Length());
  EXPECT_EQ(std::u16string(u"hi"), std::u16string(to->wide));
  EXPECT_EQ(11, to->extra);

  // Blank texts copy as null.
  free(from->text);
  from->text = strdup(" \t ");
  to->CopyFrom(from.Get());
  EXPECT_EQ(nullptr, to->text);

  // DetachFields forgets the pointers without freeing them and runs AfterClear.
  char* text = to->text = strdup("mine");
  uint16_t* array = to->array;
  char16_t* wide = to->wide;
  to->DetachFields();
  EXPECT_EQ(nullptr, to->text);
  EXPECT_EQ(nullptr, to->array);
  EXPECT_EQ(nullptr, to->wide);
  EXPECT_EQ(0, to->number);
  EXPECT_EQ(0u, to->block.Length());
  EXPECT_EQ(1, to->cleared);
  EXPECT_STREQ("mine", text);  // still ours to free
  free(text);
  free(array);
  free(wide);

  from->FreeFields();
  EXPECT_EQ(nullptr, from->text);
  EXPECT_EQ(nullptr, from->array);
  EXPECT_EQ(0u, from->block.Length());
  EXPECT_EQ(0, from->extra);
}

TEST(RecordItems, NormalizeNameField) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"MiXeD", "mixed"}, {"  ", nullptr}, {"", nullptr}, {"\x01\x20", nullptr}, {" Lead", " lead"}};
  for (const auto& c : cases) {
    char* field = strdup(c.in);
    NormalizeNameField(&field);
    if (c.out)
      EXPECT_STREQ(c.out, field) << c.in;
    else
      EXPECT_EQ(nullptr, field) << c.in;
    free(field);
  }
  char* none = nullptr;
  NormalizeNameField(&none);
  EXPECT_EQ(nullptr, none);
}

TEST(RecordItems, ListHoldsOneReferencePerItem) {
  GenericDatabaseItemArray list;
  auto* shared = new AllTypes();
  list.Append(shared);
  list.Append(new AllTypes());
  shared->AddRef();  // held elsewhere too
  list.DeleteAll();
  EXPECT_EQ(0u, list.Count());
  EXPECT_EQ(1, shared->RefCount());
  list.Append(shared);
  list.DetachAll();  // the reference passes back to us
  EXPECT_EQ(0u, list.Count());
  EXPECT_EQ(0, shared->Release());
}

TEST(RecordItems, EncipheredFieldsRoundTrip) {
  RC6Context context;
  const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  context.SetKey(key, sizeof key);

  SmartBlock block;
  ASSERT_TRUE(StoredFieldCipher::EncipherFieldText(context, "secret", block));
  EXPECT_EQ(16u, block.Length());  // lead byte, 6 bytes, NUL: one block
  char* clear = StoredFieldCipher::DecipherFieldText(context, block);
  EXPECT_STREQ("secret", clear);
  free(clear);
  ASSERT_TRUE(StoredFieldCipher::EncipherFieldText(context, nullptr, block));
  clear = StoredFieldCipher::DecipherFieldText(context, block);
  EXPECT_STREQ("", clear);
  free(clear);
  // Without a NUL in the deciphered bytes: the empty text.
  SmartBlock noise;
  noise.Assign("0123456789abcdef", 16);
  clear = StoredFieldCipher::DecipherFieldText(context, noise);
  ASSERT_NE(nullptr, clear);
  EXPECT_LE(strlen(clear), 15u);
  free(clear);

  SmartBlock plain, sealed, back;
  plain.Assign("\x00\x01\x02 block", 9);
  ASSERT_TRUE(StoredFieldCipher::EncipherSmartBlock(context, plain, sealed));
  EXPECT_EQ(16u, sealed.Length());
  ASSERT_TRUE(StoredFieldCipher::DecipherSmartBlock(context, sealed, back));
  ASSERT_EQ(9u, back.Length());
  EXPECT_EQ(0, memcmp(plain.Data(), back.Data(), 9));
  SmartBlock empty;
  EXPECT_FALSE(StoredFieldCipher::DecipherSmartBlock(context, empty, back));
  EXPECT_EQ(0u, back.Length());
  // Bytes past the sealed blocks (a part of a block, or a whole one more) were not sealed with them.
  for (size_t extra : {1u, 15u, 16u}) {
    std::string longer(sealed.Data<char>(), sealed.Length());
    longer.append(extra, 'z');
    SmartBlock spoiled;
    spoiled.Assign(longer.data(), longer.size());
    EXPECT_FALSE(StoredFieldCipher::DecipherSmartBlock(context, spoiled, back)) << extra;
  }
}

}  // namespace
