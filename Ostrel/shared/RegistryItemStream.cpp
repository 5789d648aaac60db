// Record items in the registry, one value per field.
#include "Ostrel/shared/RegistryItemStream.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "InstallationKeys.h"
#include "StoredCipher.h"
#include "TraceLog.h"

RegistryItemStream::RegistryItemStream() {
  InstallationKeys keys;
  std::string error;
  if (LoadInstallationKeys(keys, &error) == 0)
    m_context.SetKey(keys.RegistryKeyBlock(), kInstallationKeySize);
  else
    TraceLog(TRACE_CORE, TRACE_ERROR, "Registry key block unavailable: %s", error.c_str());
}

RegistryItemStream::RegistryItemStream(const uint8_t keyBlock[16]) {
  m_context.SetKey(keyBlock, kInstallationKeySize);
}

namespace {

// Calls op(name, field) for every field of the item that has storage, a registry name and the
// given transfer flag.
template <class Op>
void EachStoredField(GenericDatabaseItem* item, bool ItemFieldDesc::*flag, Op op) {
  for (int i = 0; i < item->FieldCount(); ++i) {
    ItemFieldDesc d;
    const char* name = item->FieldName(i);
    if (item->DescribeField(i, d) && d.storage && name && d.*flag) op(name, d);
  }
}

}  // namespace

int RegistryItemStream::WriteItem(GenericDatabaseItem* item) {
  if (!item) return 0;
  std::vector<RegValueWrite> values;
  EachStoredField(item, &ItemFieldDesc::sentByEngine, [this, &values](const char* name, const ItemFieldDesc& d) {
    RegValueWrite value;
    if (FieldValue(name, d, value)) values.push_back(std::move(value));
  });
  return values.empty() ? 0 : static_cast<int>(RegSetValues(m_key, values));
}

int RegistryItemStream::ReadItem(GenericDatabaseItem* item) {
  if (!item) return 0;
  EachStoredField(item, &ItemFieldDesc::acceptedByEngine,
                  [this](const char* name, const ItemFieldDesc& d) { ReadField(name, d); });
  item->AfterRead();
  return 0;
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
      const uint32_t v = uint32_t(*static_cast<int32_t*>(d.storage));
      const uint8_t bytes[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
      return take(REG_DWORD, bytes, 4);
    }
    case ItemText: {
      const char* text = *static_cast<char**>(d.storage);
      if (!text) text = "";
      return take(REG_SZ, text, std::strlen(text) + 1);
    }
    case ItemArray16: {
      const uint16_t* array = *static_cast<uint16_t**>(d.storage);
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

void RegistryItemStream::ReadField(const char* name, const ItemFieldDesc& d) {
  std::vector<uint8_t> data;
  uint32_t type = 0;
  if (RegQueryValue(m_key, name, &type, data) != REG_OK) return;
  switch (d.type) {
    case ItemNumber: {
      if (data.size() < 4) return;
      *static_cast<int32_t*>(d.storage) =
          int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                  uint32_t(data[3]) << 24);
      break;
    }
    case ItemText: {
      char** field = static_cast<char**>(d.storage);
      const size_t n = strnlen(reinterpret_cast<const char*>(data.data()), data.size());
      char* text = static_cast<char*>(std::malloc(n + 1));
      if (!text) return;
      std::memcpy(text, data.data(), n);
      text[n] = '\0';
      std::free(*field);
      *field = text;
      break;
    }
    case ItemArray16: {
      if (data.size() < 2) return;
      const size_t count = size_t(data[0]) | size_t(data[1]) << 8;
      if (data.size() < 2 * count + 2) return;
      uint16_t* array = static_cast<uint16_t*>(std::malloc(2 * (count + 1)));
      if (!array) return;
      for (size_t k = 0; k <= count; ++k) array[k] = uint16_t(data[2 * k] | data[2 * k + 1] << 8);
      uint16_t** field = static_cast<uint16_t**>(d.storage);
      std::free(*field);
      *field = array;
      break;
    }
    case ItemCipherText: {
      if (!m_context.IsKeyed()) return;
      char** field = static_cast<char**>(d.storage);
      std::free(*field);
      *field = nullptr;
      if (data.empty()) return;  // an empty value: none
      SmartBlock block;
      if (!block.Assign(data.data(), data.size())) return;
      *field = StoredFieldCipher::DecipherFieldText(m_context, block);
      break;
    }
    case ItemCipherBlock: {
      if (!m_context.IsKeyed()) return;
      SmartBlock* field = static_cast<SmartBlock*>(d.storage);
      field->Clear();
      SmartBlock sealed;
      if (!sealed.Assign(data.data(), data.size())) return;
      StoredFieldCipher::DecipherSmartBlock(m_context, sealed, *field);
      break;
    }
    default:
      break;
  }
}
