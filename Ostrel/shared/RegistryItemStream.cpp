// Record items in the registry, one value per field.
#include "Ostrel/shared/RegistryItemStream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "InstallationKeys.h"
#include "StoredCipher.h"
#include "SystemInfo.h"
#include "TraceLog.h"

// The key file is loaded for each stream. On success the context is keyed and the key check kept;
// otherwise the context stays unkeyed and m_keyError keeps the reason that enciphered fields later
// report.
RegistryItemStream::RegistryItemStream() {
  InstallationKeys keys;
  if (LoadInstallationKeys(keys, &m_keyError) == 0) {
    m_context.SetKey(keys.RegistryKeyBlock(), kInstallationKeySize);
    m_keyCheck = InstallationKeyCheck(keys);
    m_keyError.clear();
  } else {
    // A loader failure that gave no reason still leaves a readable one.
    if (m_keyError.empty()) m_keyError = "the installation's key file cannot be read";
    TraceLog(TRACE_CORE, TRACE_ERROR, "Registry key block unavailable: %s", m_keyError.c_str());
  }
}

// A key block given directly keys the context but sets no key check, so WriteItem has no check to
// compare or write for this stream.
RegistryItemStream::RegistryItemStream(const uint8_t keyBlock[16]) {
  m_context.SetKey(keyBlock, kInstallationKeySize);
}

namespace {

// Calls op(index, name, field) for every field of the item that has storage, a registry name and the
// given transfer flag.
template <class Op>
void EachStoredField(GenericDatabaseItem* item, bool ItemFieldDesc::*flag, Op op) {
  for (int i = 0; i < item->FieldCount(); ++i) {
    ItemFieldDesc d;
    const char* name = item->FieldName(i);
    // A field is taken only when it has storage, a registry name and the chosen flag; the index
    // passed on is the field's own, gaps included.
    if (item->DescribeField(i, d) && d.storage && name && d.*flag) op(i, name, d);
  }
}

bool IsEnciphered(const ItemFieldDesc& d) { return d.type == ItemCipherText || d.type == ItemCipherBlock; }

// The registry type a field is stored as.
uint32_t StoredType(const ItemFieldDesc& d) {
  // Enciphered fields and 16-bit arrays are both stored as REG_BINARY; ReadField asks for exactly
  // this type, so a value of another type is reported, not converted.
  switch (d.type) {
    case ItemNumber: return REG_DWORD;
    case ItemText: return REG_SZ;
    default: return REG_BINARY;
  }
}

}  // namespace

int RegistryItemStream::WriteItem(GenericDatabaseItem* item, const LeaveFunction& leave) {
  if (!item) return 0;
  std::vector<RegValueWrite> values;
  bool unkeyed = false;
  // Only fields the engine sends are written; leave lets the caller skip a field by its index.
  EachStoredField(item, &ItemFieldDesc::sentByEngine, [&](int i, const char* name, const ItemFieldDesc& d) {
    if (leave && leave(i, d)) return;
    RegValueWrite value;
    // An enciphered field without the key marks the whole write as unkeyed; other FieldValue
    // failures just leave that field out.
    if (FieldValue(name, d, value))
      values.push_back(std::move(value));
    else if (IsEnciphered(d) && !m_context.IsKeyed())
      unkeyed = true;
  });
  // Without the key a save would store the other fields and keep the old secrets: none of it.
  if (unkeyed) return kKeyUnavailable;
  // With nothing to write the answer is 0 and the key check is not touched.
  if (values.empty()) return 0;
  // Secrets are written only with the key file the key's secrets were enciphered with; a key that
  // keeps no check yet gets this key file's with the values.
  if (!m_keyCheck.empty()) {
    // 0 means the checks match and 1 means the key holds no check yet; any other answer stops the
    // write with nothing stored.
    const int compared = CompareKeyCheck(m_key, m_keyCheck, &m_keyError);
    if (compared != 0 && compared != 1) return kKeyMismatch;
    // The check goes into the same RegSetValues call as the fields.
    if (compared == 1) {
      RegValueWrite check;
      check.name = kKeyCheckValue;
      check.type = REG_SZ;
      check.data.assign(m_keyCheck.begin(), m_keyCheck.end());
      check.data.push_back(0);
      values.push_back(std::move(check));
    }
  }
  // The status from RegSetValues is passed through as the answer.
  return static_cast<int>(RegSetValues(m_key, values));
}

int RegistryItemStream::ReadItem(GenericDatabaseItem* item, std::vector<UnreadValue>* unread) {
  if (!item) return 0;
  // Only fields the engine accepts are read; a failing field is reported and skipped, and the
  // others are still read.
  EachStoredField(item, &ItemFieldDesc::acceptedByEngine, [&](int i, const char* name, const ItemFieldDesc& d) {
    std::string why = ReadField(name, d);
    if (!why.empty() && unread) unread->push_back(UnreadValue{i, name, std::move(why)});
  });
  // AfterRead runs even when some fields failed, and the answer is 0 either way: failures show
  // only in unread.
  item->AfterRead();
  return 0;
}

bool RegistryItemStream::SameValue(const ItemFieldDesc& a, const ItemFieldDesc& b) {
  // Different types, or missing storage on either side, never compare equal.
  if (a.type != b.type || !a.storage || !b.storage) return false;
  switch (a.type) {
    case ItemNumber:
      return *static_cast<const int32_t*>(a.storage) == *static_cast<const int32_t*>(b.storage);
    case ItemText:
    case ItemCipherText: {
      const char* x = *static_cast<char* const*>(a.storage);
      const char* y = *static_cast<char* const*>(b.storage);
      // A null text and an empty text compare equal.
      return std::strcmp(x ? x : "", y ? y : "") == 0;
    }
    case ItemArray16: {
      const uint16_t* x = *static_cast<uint16_t* const*>(a.storage);
      const uint16_t* y = *static_cast<uint16_t* const*>(b.storage);
      // Element 0 holds the count; a null array counts as empty, so null and {0} are equal.
      const size_t nx = x ? x[0] : 0, ny = y ? y[0] : 0;
      return nx == ny && (nx == 0 || std::memcmp(x + 1, y + 1, nx * sizeof(uint16_t)) == 0);
    }
    case ItemCipherBlock: {
      const auto* x = static_cast<const SmartBlock*>(a.storage);
      const auto* y = static_cast<const SmartBlock*>(b.storage);
      // Two empty blocks are equal without comparing any data.
      return x->Length() == y->Length() &&
             (x->Length() == 0 || std::memcmp(x->Data(), y->Data(), x->Length()) == 0);
    }
    default:
      // Any other type compares unequal, even with itself.
      return false;
  }
}

bool RegistryItemStream::FieldValue(const char* name, const ItemFieldDesc& d, RegValueWrite& value) {
  value.name = name;
  auto take = [&value](uint32_t type, const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    value.type = type;
    value.data.assign(p, p + size);
    return true;
  };
  switch (d.type) {
    case ItemNumber: {
      // The signed value goes out as four little-endian bytes; for example, -1 becomes FF FF FF
      // FF.
      const uint32_t v = uint32_t(*static_cast<int32_t*>(d.storage));
      const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      return take(REG_DWORD, bytes, 4);
    }
    case ItemText: {
      const char* text = *static_cast<char**>(d.storage);
      if (!text) text = "";
      // The terminating NUL is stored too; a null text is written as the empty text, a single NUL
      // byte.
      return take(REG_SZ, text, std::strlen(text) + 1);
    }
    case ItemArray16: {
      const uint16_t* array = *static_cast<uint16_t**>(d.storage);
      // The count in element 0 is written first, then that many values, each little-endian: {2,
      // 80, 443} becomes 02 00 50 00 BB 01, and a null array becomes two zero bytes.
      const uint16_t count = array ? array[0] : 0;
      std::vector<uint8_t> bytes;
      bytes.reserve(2 + 2 * size_t(count));
      for (size_t k = 0; k <= count; ++k) {
        const uint16_t v = array ? array[k] : 0;
        bytes.push_back(uint8_t(v));
        bytes.push_back(uint8_t(v >> 8));
      }
      return take(REG_BINARY, bytes.data(), bytes.size());
    }
    case ItemCipherText: {
      SmartBlock block;
      // Without the key, or when enciphering fails, the answer is false; WriteItem then refuses
      // the whole save if the context is unkeyed.
      if (!m_context.IsKeyed() ||
          !StoredFieldCipher::EncipherFieldText(m_context, *static_cast<char**>(d.storage), block))
        return false;
      return take(REG_BINARY, block.Data(), block.Length());
    }
    case ItemCipherBlock: {
      SmartBlock sealed;
      if (!m_context.IsKeyed() ||
          !StoredFieldCipher::EncipherSmartBlock(m_context, *static_cast<SmartBlock*>(d.storage), sealed))
        return false;
      return take(REG_BINARY, sealed.Data(), sealed.Length());
    }
    default:
      return false;
  }
}

std::string RegistryItemStream::ReadField(const char* name, const ItemFieldDesc& d) {
  std::vector<uint8_t> data;
  std::string why;
  // The value must have the field's stored type; on any failure other than a missing value,
  // RegReadTyped's reason is passed back.
  const int read = SystemInfo::RegReadTyped(m_key, name, StoredType(d), data, &why);
  if (read == 1) return std::string();  // missing: the field keeps its value
  if (read != 0) return why;
  switch (d.type) {
    case ItemNumber: {
      *static_cast<int32_t*>(d.storage) =
          int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                  uint32_t(data[3]) << 24);
      break;
    }
    case ItemText: {
      char** field = static_cast<char**>(d.storage);
      // strnlen stops at the value's end, so a value that lacks its NUL still gives a bounded
      // text.
      const size_t n = strnlen(reinterpret_cast<const char*>(data.data()), data.size());
      // The old text is freed only after the copy exists, so a failed allocation leaves the field
      // as it was.
      char* text = static_cast<char*>(std::malloc(n + 1));
      if (!text) return "cannot be read (out of memory)";
      std::memcpy(text, data.data(), n);
      text[n] = '\0';
      std::free(*field);
      *field = text;
      break;
    }
    case ItemArray16: {
      // The count comes from the first two bytes, and the value needs 2*count+2 bytes; extra bytes
      // are ignored. For example, 6 bytes with count 2 pass, while count 3 would need 8.
      const size_t count = data.size() < 2 ? 0 : size_t(data[0]) | size_t(data[1]) << 8;
      if (data.size() < 2 || data.size() < 2 * count + 2)
        return "holds " + std::to_string(data.size()) + " bytes, too few for its count of values";
      uint16_t* array = static_cast<uint16_t*>(std::malloc(2 * (count + 1)));
      if (!array) return "cannot be read (out of memory)";
      for (size_t k = 0; k <= count; ++k) array[k] = uint16_t(data[2 * k] | data[2 * k + 1] << 8);
      uint16_t** field = static_cast<uint16_t**>(d.storage);
      std::free(*field);
      *field = array;
      break;
    }
    case ItemCipherText: {
      if (!m_context.IsKeyed()) return "cannot be deciphered: " + m_keyError;
      char** field = static_cast<char**>(d.storage);
      if (data.empty()) {  // an empty value: none
        std::free(*field);
        *field = nullptr;
        break;
      }
      // Whole blocks holding the lead byte, the text and its NUL; anything else was not enciphered
      // under this installation's key.
      char* copy = nullptr;
      // rc above zero means not this key's ciphertext and below zero means out of memory; either
      // way the field keeps its old text.
      const int rc = StoredFieldCipher::DecipherText(m_context, data.data(), data.size(), &copy);
      if (rc > 0) return "cannot be deciphered with the installation's key";
      if (rc < 0) return "cannot be read (out of memory)";
      std::free(*field);
      *field = copy;
      break;
    }
    case ItemCipherBlock: {
      if (!m_context.IsKeyed()) return "cannot be deciphered: " + m_keyError;
      SmartBlock* field = static_cast<SmartBlock*>(d.storage);
      SmartBlock sealed, clear;
      // An enciphered block holds at least one cipher block, even for none: an empty value was not
      // written as one.
      if (data.empty()) return "holds no bytes, not an enciphered value";
      if (!sealed.Assign(data.data(), data.size())) return "cannot be read (out of memory)";
      // A decipher failure leaves the field untouched.
      if (!StoredFieldCipher::DecipherSmartBlock(m_context, sealed, clear))
        return "cannot be deciphered with the installation's key";
      // A value that deciphers to nothing empties the field instead of assigning zero bytes.
      if (clear.Length() == 0)
        field->Clear();
      else if (!field->Assign(clear.Data<void>(), clear.Length()))
        return "cannot be read (out of memory)";
      break;
    }
    default:
      // Types without a registry form read nothing and report no failure.
      break;
  }
  return std::string();
}
