// RegistryItemStream: stores a record item one registry value per field, under the field's name,
// by the field's type: numbers as REG_DWORD, texts as REG_SZ, counted 16-bit arrays as REG_BINARY
// (count, then the values, little-endian), enciphered texts and blocks as REG_BINARY sealed with a
// private context keyed with the installation's RegistryKeyBlock (each value on its own). Used for
// the site settings.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "GenericDatabaseItem.h"
#include "RC6.h"
#include "platform/registry/Registry.h"

class RegistryItemStream {
 public:
  // WriteItem's answer when an enciphered field is to be written and the installation's key could
  // not be read: nothing was written.
  static constexpr int kKeyUnavailable = -1;
  // WriteItem's answer when the site key's check value (KeyCheck) names another key file than the
  // installation's, or cannot be read: nothing was written; KeyError() says why.
  static constexpr int kKeyMismatch = -3;

  // A stored value ReadItem could not take: the field's index and value name, and why.
  struct UnreadValue {
    int field = 0;
    std::string name;
    std::string why;
  };
  // Whether WriteItem leaves field `field` (described by d) as it is stored.
  using LeaveFunction = std::function<bool(int field, const ItemFieldDesc& d)>;

  // Keyed from the installation's key file (made on first use); when it cannot be read, enciphered
  // fields can be neither written nor read (a secret is never stored in the clear), and KeyError()
  // says why.
  RegistryItemStream();
  explicit RegistryItemStream(const uint8_t keyBlock[16]);
  virtual ~RegistryItemStream() = default;
  RegistryItemStream(const RegistryItemStream&) = delete;
  RegistryItemStream& operator=(const RegistryItemStream&) = delete;

  // The open registry key to use (not owned).
  virtual void SetKey(HKEY key) { m_key = key; }
  // Writes every described, named field in one change of the key, except those `leave` (when given)
  // answers true for: 0; kKeyUnavailable when an enciphered field is to be written without the key;
  // kKeyMismatch when the key keeps the check value of another key file; or the registry error. On a
  // failure no value was written. A key that keeps no check value gets the key file's with the values.
  virtual int WriteItem(GenericDatabaseItem* item, const LeaveFunction& leave = nullptr);
  // Reads every described, named field that has a value (a missing one keeps the field as it is),
  // then the item's AfterRead. A value that cannot be taken as its field's type (stored as another
  // type, a number not of 4 bytes, an array shorter than its count, an enciphered value that does
  // not decipher with the installation's key, or any enciphered value while the key is unavailable)
  // keeps the field as it is too, and is added to *unread (when given). 0.
  virtual int ReadItem(GenericDatabaseItem* item, std::vector<UnreadValue>* unread = nullptr);

  bool IsKeyed() const { return m_context.IsKeyed(); }
  const std::string& KeyError() const { return m_keyError; }

  // Whether two fields of one type hold the same value (texts and blocks compared by their bytes, a
  // null text as the empty one).
  static bool SameValue(const ItemFieldDesc& a, const ItemFieldDesc& b);

 private:
  // The registry value of a field; false when it cannot be made (an enciphered field without the key).
  bool FieldValue(const char* name, const ItemFieldDesc& d, RegValueWrite& value);
  // Reads one field: empty when taken or missing, else why the stored value was not taken.
  std::string ReadField(const char* name, const ItemFieldDesc& d);

  HKEY m_key = nullptr;
  RC6Context m_context;
  std::string m_keyCheck;  // the key file's check value (InstallationKeyCheck); empty when keyed otherwise
  std::string m_keyError;
};
