// RegistryItemStream: stores a record item one registry value per field, under the field's name,
// by the field's type: numbers as REG_DWORD, texts as REG_SZ, counted 16-bit arrays as REG_BINARY
// (count, then the values, little-endian), enciphered texts and blocks as REG_BINARY sealed with a
// private context keyed with the installation's RegistryKeyBlock (each value on its own). Used for
// the site settings.
#pragma once
#include <cstdint>

#include "GenericDatabaseItem.h"
#include "RC6.h"
#include "platform/registry/Registry.h"

class RegistryItemStream {
 public:
  // Keyed from the installation's key file (made on first use); when it cannot be read, enciphered
  // fields are neither written nor read (a secret is never stored in the clear).
  RegistryItemStream();
  explicit RegistryItemStream(const uint8_t keyBlock[16]);
  virtual ~RegistryItemStream() = default;
  RegistryItemStream(const RegistryItemStream&) = delete;
  RegistryItemStream& operator=(const RegistryItemStream&) = delete;

  // The open registry key to use (not owned).
  virtual void SetKey(HKEY key) { m_key = key; }
  // Writes every described, named field in one change of the key: 0, or the registry error (then no
  // value was written).
  virtual int WriteItem(GenericDatabaseItem* item);
  // Reads every described, named field that has a value (a missing one keeps the field as it is),
  // then the item's AfterRead. 0.
  virtual int ReadItem(GenericDatabaseItem* item);

  bool IsKeyed() const { return m_context.IsKeyed(); }

 private:
  // The registry value of a field; false when it is not written (an enciphered field without the key).
  bool FieldValue(const char* name, const ItemFieldDesc& d, RegValueWrite& value);
  void ReadField(const char* name, const ItemFieldDesc& d);

  HKEY m_key = nullptr;
  RC6Context m_context;
};
