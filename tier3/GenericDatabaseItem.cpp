// Record items: generic field access, copying and freeing by field description; the owning list;
// the enciphered field conversions.
#include "GenericDatabaseItem.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "StoredCipher.h"
#include "TextUtil.h"

namespace {

// Counts char16_t units up to the terminating zero; the caller adds one so the terminator is
// copied too.
size_t WideLength(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

}  // namespace

// Lowercases a name in place, while a blank name is freed and the field set to null, so later code
// sees no name rather than an empty one; a null field pointer is ignored.
void NormalizeNameField(char** field) {
  if (!field) return;
  if (IsBlank(*field)) {
    std::free(*field);
    *field = nullptr;
    return;
  }
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char* p = *field; *p; ++p) *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

// Returns 0 both for a stored zero and for an index that is not a number field, so the two cannot
// be told apart here.
int32_t GenericDatabaseItem::GetNumber(int i) {
  int32_t* p = NumberPtr(i);
  return p ? *p : 0;
}

const char16_t* GenericDatabaseItem::GetWide(int i) {
  char16_t** p = WidePtr(i);
  return p ? *p : nullptr;
}

const char* GenericDatabaseItem::GetText(int i) {
  char** p = TextPtr(i);
  return p ? *p : nullptr;
}

// Each typed pointer accessor asks DescribeField about the index and returns its storage only when
// the described type matches, else null.
int32_t* GenericDatabaseItem::NumberPtr(int i) {
  ItemFieldDesc d;
  if (!DescribeField(i, d) || d.type != ItemNumber) return nullptr;
  return static_cast<int32_t*>(d.storage);
}

char** GenericDatabaseItem::TextPtr(int i) {
  ItemFieldDesc d;
  // Text and enciphered text share one storage shape, a char pointer, so either kind is returned.
  if (!DescribeField(i, d) || (d.type != ItemText && d.type != ItemCipherText)) return nullptr;
  return static_cast<char**>(d.storage);
}

char16_t** GenericDatabaseItem::WidePtr(int i) {
  ItemFieldDesc d;
  if (!DescribeField(i, d) || d.type != ItemWide) return nullptr;
  return static_cast<char16_t**>(d.storage);
}

// The base item reports no extra fields and no field names.
bool GenericDatabaseItem::DescribeExtraField(int, ItemFieldDesc&) { return false; }
const char* GenericDatabaseItem::FieldName(int) { return nullptr; }

void GenericDatabaseItem::SetClearOnUpdate(int i, bool clear) {
  // Only indexes 0 to 63 fit the 64-bit mask; others are ignored, and ClearsOnUpdate reports false
  // for them. Index 3, for example, sets the bit worth 8.
  if (i < 0 || i >= 64) return;
  if (clear)
    m_clearMask |= uint64_t{1} << i;
  else
    m_clearMask &= ~(uint64_t{1} << i);
}

bool GenericDatabaseItem::ClearsOnUpdate(int i) const {
  return i >= 0 && i < 64 && (m_clearMask >> i) & 1;
}

// Number fields are zeroed and cipher blocks cleared in place; every other type is taken as a heap
// pointer, freed with std::free and nulled.
void GenericDatabaseItem::FreeField(const ItemFieldDesc& d) {
  if (!d.storage) return;
  switch (d.type) {
    case ItemNumber:
      *static_cast<int32_t*>(d.storage) = 0;
      break;
    case ItemCipherBlock:
      static_cast<SmartBlock*>(d.storage)->Clear();
      break;
    default: {
      void** p = static_cast<void**>(d.storage);
      std::free(*p);
      *p = nullptr;
      break;
    }
  }
}

// Regular fields first, then extras; an index DescribeField rejects is skipped.
void GenericDatabaseItem::FreeFields() {
  ItemFieldDesc d;
  for (int i = 0, n = FieldCount(); i < n; ++i)
    if (DescribeField(i, d)) FreeField(d);
  for (int i = 0, n = ExtraFieldCount(); i < n; ++i)
    if (DescribeExtraField(i, d)) FreeField(d);
}

// Like FreeFields, but pointer fields are only nulled, not freed, so their buffers stay with
// whatever else refers to them; AfterClear runs once afterwards.
void GenericDatabaseItem::DetachFields() {
  ItemFieldDesc d;
  auto detach = [](const ItemFieldDesc& f) {
    if (!f.storage) return;
    if (f.type == ItemNumber)
      *static_cast<int32_t*>(f.storage) = 0;
    else if (f.type == ItemCipherBlock)
      static_cast<SmartBlock*>(f.storage)->Clear();
    else
      *static_cast<void**>(f.storage) = nullptr;
  };
  for (int i = 0, n = FieldCount(); i < n; ++i)
    if (DescribeField(i, d)) detach(d);
  for (int i = 0, n = ExtraFieldCount(); i < n; ++i)
    if (DescribeExtraField(i, d)) detach(d);
  AfterClear();
}

// Copies only between matching kinds, with text and enciphered text counting as one; a mismatch or
// a null storage on either side writes nothing. The target's old value is not freed here, which is
// why CopyFrom frees first.
void GenericDatabaseItem::CopyField(const ItemFieldDesc& to, const ItemFieldDesc& from) {
  if (!to.storage || !from.storage) return;
  switch (from.type) {
    case ItemNumber:
      if (to.type == ItemNumber) *static_cast<int32_t*>(to.storage) = *static_cast<int32_t*>(from.storage);
      break;
    case ItemText:
    case ItemCipherText:
      if (to.type == ItemText || to.type == ItemCipherText)
        *static_cast<char**>(to.storage) = DupNonBlank(*static_cast<char**>(from.storage));
      break;
    case ItemArray16:
      if (to.type == ItemArray16) {
        const uint16_t* src = *static_cast<uint16_t**>(from.storage);
        if (!src) break;
        // The first element counts the elements after it: src[0] of 3 copies 4 values, 8 bytes.
        size_t n = src[0];
        auto* copy = static_cast<uint16_t*>(std::malloc((n + 1) * sizeof(uint16_t)));
        // A failed allocation leaves the target null.
        if (copy) std::memcpy(copy, src, (n + 1) * sizeof(uint16_t));
        *static_cast<uint16_t**>(to.storage) = copy;
      }
      break;
    case ItemCipherBlock:
      if (to.type == ItemCipherBlock) {
        auto* src = static_cast<SmartBlock*>(from.storage);
        static_cast<SmartBlock*>(to.storage)->Assign(src->Data(), src->Length());
      }
      break;
    case ItemWide:
      if (to.type == ItemWide) {
        const char16_t* src = *static_cast<char16_t**>(from.storage);
        if (!src) break;
        size_t n = WideLength(src);
        auto* copy = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
        if (copy) std::memcpy(copy, src, (n + 1) * sizeof(char16_t));
        *static_cast<char16_t**>(to.storage) = copy;
      }
      break;
  }
}

// Fields are matched by index, not by name, and only indexes both items describe are copied. A
// null other leaves this item emptied without AfterRead.
void GenericDatabaseItem::CopyFrom(GenericDatabaseItem* other) {
  FreeFields();
  if (!other || other == this) {
    if (other) AfterRead();
    return;
  }
  ItemFieldDesc to, from;
  for (int i = 0, n = FieldCount(); i < n; ++i)
    if (DescribeField(i, to) && other->DescribeField(i, from)) CopyField(to, from);
  for (int i = 0, n = ExtraFieldCount(); i < n; ++i)
    if (DescribeExtraField(i, to) && other->DescribeExtraField(i, from)) CopyField(to, from);
  AfterRead();
}

void GenericDatabaseItemArray::DeleteAll() {
  // The list is swapped out first, so m_items is already empty while each item is released; null
  // entries are skipped.
  std::vector<GenericDatabaseItem*> items;
  items.swap(m_items);
  for (GenericDatabaseItem* item : items)
    if (item) item->Release();
}

void GenericDatabaseItemArray::Append(GenericDatabaseItem* item) { m_items.push_back(item); }

namespace StoredFieldCipher {

// A null text is enciphered as an empty string, with its terminating zero included. The block is
// cleared first, so a failure leaves it empty; the sealed buffer is freed here whatever Assign
// returns.
bool EncipherFieldText(const RC6Context& context, const char* text, SmartBlock& block) {
  block.Clear();
  const char* clear = text ? text : "";
  size_t size = 0;
  uint8_t* sealed = StoredCipher::EncipherBlock(context, clear, std::strlen(clear) + 1, &size);
  if (!sealed) return false;
  bool ok = block.Assign(sealed, size);
  std::free(sealed);
  return ok;
}

int DecipherText(const RC6Context& context, const uint8_t* data, size_t size, char** out) {
  const int rc = StoredCipher::DecipherWholeText(context, data, size, out);
  // A failed decipher with an unkeyed context is reported as 1 instead of the negative code.
  return rc < 0 && !context.IsKeyed() ? 1 : rc;
}

char* DecipherFieldText(const RC6Context& context, const SmartBlock& block) {
  char* out = nullptr;
  // Any result other than 0 gives a fresh empty string, so the caller always gets a buffer to
  // free.
  return DecipherText(context, block.Data(), block.Length(), &out) == 0 ? out : strdup("");
}

bool EncipherSmartBlock(const RC6Context& context, const SmartBlock& block, SmartBlock& out) {
  // SealBlock works on a copy, leaving the caller's const context unchanged.
  RC6Context work = context;
  std::vector<uint8_t> sealed;
  SealBlock(work, block.Data(), block.Length(), sealed);
  return out.Assign(sealed.data(), sealed.size());
}

bool DecipherSmartBlock(const RC6Context& context, const SmartBlock& block, SmartBlock& out) {
  RC6Context work = context;
  std::vector<uint8_t> clear;
  // Exactly the whole blocks SealBlock writes for the bytes it states: no bytes past them.
  if (!UnsealBlock(work, block.Data(), block.Length(), clear) ||
      block.Length() != RoundUpToMultiple(clear.size() + 5, RC6BlockSize)) {
    out.Clear();
    return false;
  }
  // An empty clear result still counts as success, with out cleared.
  if (clear.empty()) {
    out.Clear();
    return true;
  }
  return out.Assign(clear.data(), clear.size());
}

}  // namespace StoredFieldCipher
