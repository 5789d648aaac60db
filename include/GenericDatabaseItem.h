// GenericDatabaseItem: the in-memory form of one record, a counted object whose fields are described
// by position (storage, type code, two transfer flags), so that one code path copies records from
// and into tables, sends them on the administration link and stores them in the registry.
// GenericDatabaseItemArray: an ordered list holding one reference to each of its items.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "RC6.h"
#include "SmartPointer.h"

// Field type codes.
enum ItemFieldType : int {
  ItemNumber = 0,       // int32_t
  ItemText = 1,         // char* (malloc), or null
  ItemArray16 = 2,      // uint16_t* (malloc): element 0 is the count n, n elements follow; or null
  ItemCipherText = 3,   // char* clear text (malloc), or null; enciphered where it is stored
  ItemCipherBlock = 4,  // SmartBlock; never sent on the administration link
  ItemWide = 5,         // char16_t* (malloc), or null
};

struct ItemFieldDesc {
  void* storage = nullptr;  // int32_t*, char**, uint16_t**, SmartBlock* or char16_t** by type
  int type = ItemNumber;
  bool sentByEngine = false;      // the engine writes it on the link, the console reads it
  bool acceptedByEngine = false;  // the engine reads it from the link, the console writes it
};

class GenericDatabaseItem : public SmartPointer {
 public:
  GenericDatabaseItem() = default;
  // Item classes free their pointer fields in Reset and in their own destructor (FreeFields).
  ~GenericDatabaseItem() override = default;

  // The last reference went: free the item's own pointer fields.
  void Shutdown() override { Reset(); }
  virtual void Reset() {}

  virtual int FieldCount() = 0;
  // Field i's value by its type: 0 / null when the field is of another type.
  virtual int32_t GetNumber(int i);
  virtual const char16_t* GetWide(int i);
  virtual const char* GetText(int i);
  virtual int32_t* NumberPtr(int i);
  virtual char** TextPtr(int i);
  virtual char16_t** WidePtr(int i);
  // Frees this item's fields and copies every column and extra field of other; then AfterRead.
  virtual void CopyFrom(GenericDatabaseItem* other);
  // Frees every pointer field (blocks are emptied); every field ends as 0 or null.
  virtual void FreeFields();
  // Sets every field to 0 or null without freeing (the caller took the pointers); then AfterClear.
  virtual void DetachFields();
  virtual void AfterRead() = 0;
  virtual GenericDatabaseItem* NewItem() = 0;
  virtual bool DescribeField(int i, ItemFieldDesc& out) = 0;
  virtual bool DescribeExtraField(int i, ItemFieldDesc& out);
  virtual int ExtraFieldCount() { return 0; }
  virtual bool SkipKeyLookup() { return false; }
  virtual const char* FieldName(int i);
  virtual void AfterClear() {}

  // A null text field leaves the stored value alone when the item is written to its table; a field
  // marked here is blanked instead (how an update clears a text, such as a forwarding address).
  void SetClearOnUpdate(int i, bool clear = true);
  bool ClearsOnUpdate(int i) const;

 private:
  void FreeField(const ItemFieldDesc& d);
  void CopyField(const ItemFieldDesc& to, const ItemFieldDesc& from);
  uint64_t m_clearMask = 0;
};

// Shared normaliser of names: a blank text (null, or every byte 0x20 or less) is freed and the
// field set to null; any other text is lower-cased in place.
void NormalizeNameField(char** field);

class GenericDatabaseItemArray {
 public:
  GenericDatabaseItemArray() = default;
  GenericDatabaseItemArray(const GenericDatabaseItemArray&) = delete;
  GenericDatabaseItemArray& operator=(const GenericDatabaseItemArray&) = delete;
  virtual ~GenericDatabaseItemArray() { DeleteAll(); }

  // Releases the list's reference to every item (an item still held elsewhere lives on) and
  // empties the list.
  virtual void DeleteAll();
  // Empties the list without releasing: the references pass to whoever holds the pointers.
  virtual void DetachAll() { m_items.clear(); }
  // Adds an item at the end; the list takes over the caller's reference.
  virtual void Append(GenericDatabaseItem* item);

  size_t Count() const { return m_items.size(); }
  GenericDatabaseItem* At(size_t i) const { return i < m_items.size() ? m_items[i] : nullptr; }
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  std::vector<GenericDatabaseItem*> m_items;
};

// The enciphered field conversions (block formats of the stored-data cipher). Each works on a
// private copy of the given context.
namespace StoredFieldCipher {
// Enciphers the text and its NUL (a random lead byte first); a null text counts as empty.
// false when the context is not keyed (the block is then left empty).
bool EncipherFieldText(const RC6Context& context, const char* text, SmartBlock& block);
// New heap clear text; the empty text when no NUL lies within the deciphered bytes.
char* DecipherFieldText(const RC6Context& context, const SmartBlock& block);
// The text of size enciphered bytes, as a new heap copy into *out: 0; 1 when they do not decipher to
// a text (bytes not enciphered under this key); -1 out of memory. *out is untouched unless 0.
int DecipherText(const RC6Context& context, const uint8_t* data, size_t size, char** out);
// Seals the block's bytes.
bool EncipherSmartBlock(const RC6Context& context, const SmartBlock& block, SmartBlock& out);
// Unseals; true on success: the block is exactly the whole blocks its sealed bytes take.
bool DecipherSmartBlock(const RC6Context& context, const SmartBlock& block, SmartBlock& out);
}  // namespace StoredFieldCipher
