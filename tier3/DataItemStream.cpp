// Record items on the administration link (byte layout in DataItemStream.h).
#include "DataItemStream.h"

#include <cstdlib>
#include <cstring>

#include "GenericDatabase.h"
#include "SocketObject.h"

// An engine writes only the fields it sends and reads only the fields it accepts. A console does
// the mirror image. Any other mode skips nothing.
bool DataItemStream::SkipField(Direction direction, bool sentByEngine, bool acceptedByEngine) const {
  switch (m_mode) {
    case Engine:
      return direction == Writing ? !sentByEngine : !acceptedByEngine;
    case Console:
      return direction == Writing ? !acceptedByEngine : !sentByEngine;
    default:
      return false;
  }
}

int DataItemStream::WriteField(const ItemFieldDesc& d) {
  // A field without storage writes nothing, and ReadField likewise reads nothing for it.
  if (!d.storage) return 0;
  switch (d.type) {
    case ItemNumber:
      // The value travels as its unsigned 32-bit pattern, and ReadField reads it back as int32, so
      // negative values round-trip.
      return m_socket->WriteUInt32(static_cast<uint32_t>(*static_cast<int32_t*>(d.storage))) < 0 ? -1 : 0;
    case ItemText:
    case ItemCipherText:
      return m_socket->WriteString(*static_cast<char**>(d.storage)) < 0 ? -1 : 0;
    // a[0] holds the count and the elements follow from a[1]. A null array sends length 0. {2,
    // 0x1234, 5} goes out as length 2, then 34 12 05 00.
    case ItemArray16: {
      const uint16_t* a = *static_cast<uint16_t**>(d.storage);
      uint16_t n = a ? a[0] : 0;
      if (m_socket->WriteLength(n) < 0) return -1;
      for (uint16_t i = 1; i <= n; ++i) {
        uint8_t le[2] = {static_cast<uint8_t>(a[i] & 0xFF), static_cast<uint8_t>(a[i] >> 8)};
        if (m_socket->Write(le, 2) < 0) return -1;
      }
      return 0;
    }
    case ItemWide:
      return m_socket->WriteWideString(*static_cast<char16_t**>(d.storage)) < 0 ? -1 : 0;
    default:
      return 0;  // enciphered blocks never travel
  }
}

// The slot's old value is freed and replaced only after the whole value has arrived. On failure
// the slot is left untouched.
int DataItemStream::ReadField(const ItemFieldDesc& d) {
  if (!d.storage) return 0;
  switch (d.type) {
    case ItemNumber: {
      int32_t v;
      if (m_socket->ReadInt32(v) < 0) return -1;
      *static_cast<int32_t*>(d.storage) = v;
      return 0;
    }
    case ItemText:
    case ItemCipherText: {
      char* text = nullptr;
      if (m_socket->ReadString(&text) < 0) return -1;
      char** slot = static_cast<char**>(d.storage);
      std::free(*slot);
      *slot = text;
      return 0;
    }
    case ItemArray16: {
      uint32_t n;
      // A count above 0xFFFF could not fit in a[0].
      if (m_socket->ReadLength(n) < 0 || n > 0xFFFF) return -1;
      // One extra unit holds the count in a[0].
      auto* a = static_cast<uint16_t*>(std::malloc((n + 1) * sizeof(uint16_t)));
      if (!a) return -1;
      a[0] = static_cast<uint16_t>(n);
      for (uint32_t i = 1; i <= n; ++i) {
        uint8_t le[2];
        if (m_socket->ReadExact(le, 2) < 0) {
          std::free(a);
          return -1;
        }
        a[i] = static_cast<uint16_t>(le[0] | (le[1] << 8));
      }
      uint16_t** slot = static_cast<uint16_t**>(d.storage);
      std::free(*slot);
      *slot = a;
      return 0;
    }
    case ItemWide: {
      char16_t* text = nullptr;
      if (m_socket->ReadWideString(&text) < 0) return -1;
      char16_t** slot = static_cast<char16_t**>(d.storage);
      std::free(*slot);
      *slot = text;
      return 0;
    }
    default:
      return 0;
  }
}

// Runs op on every column and then every extra field that the mode lets through in direction;
// stops at the first failure.
template <class Op>
int DataItemStream::EachField(GenericDatabaseItem* item, Direction direction, Op op) {
  // Columns go first, then extra fields, in the same order on both sides. A field that
  // DescribeField cannot describe is passed over.
  ItemFieldDesc d;
  for (int i = 0, n = item->FieldCount(); i < n; ++i)
    if (item->DescribeField(i, d) && !SkipField(direction, d.sentByEngine, d.acceptedByEngine) && op(d) < 0)
      return -1;
  for (int i = 0, n = item->ExtraFieldCount(); i < n; ++i)
    if (item->DescribeExtraField(i, d) && !SkipField(direction, d.sentByEngine, d.acceptedByEngine) && op(d) < 0)
      return -1;
  return 0;
}

// flush is optional so WriteItems can flush once for the whole list.
int DataItemStream::WriteItem(GenericDatabaseItem* item, bool flush) {
  if (!item || !m_socket) return -1;
  if (EachField(item, Writing, [this](const ItemFieldDesc& d) { return WriteField(d); }) < 0) return -1;
  if (flush && m_socket->Flush() < 0) return -1;
  return 0;
}

int DataItemStream::ReadItem(GenericDatabaseItem* item) {
  if (!item || !m_socket) return -1;
  if (EachField(item, Reading, [this](const ItemFieldDesc& d) { return ReadField(d); }) < 0) return -1;
  // AfterRead runs only once every field has arrived.
  item->AfterRead();
  return 0;
}

int DataItemStream::WriteItems(const GenericDatabaseItemArray& items) {
  if (!m_socket) return -1;
  // A count goes ahead of the items. WriteUnreadable sends kListUnreadable in its place.
  if (m_socket->WriteUInt32(static_cast<uint32_t>(items.Count())) < 0) return -1;
  for (GenericDatabaseItem* item : items)
    if (WriteItem(item, false) < 0) return -1;
  return m_socket->Flush() < 0 ? -1 : 0;
}

int DataItemStream::WriteUnreadable() {
  if (!m_socket || m_socket->WriteUInt32(kListUnreadable) < 0) return -1;
  return m_socket->Flush() < 0 ? -1 : 0;
}

// The unreadable marker is tested first, then the hard cap (-1), then the caller's maxItems
// (kTooMany). Each failure that reaches a DeleteAll empties items.
int DataItemStream::ReadItems(GenericDatabaseItemArray& items, GenericDatabaseItem* factory, uint32_t maxItems) {
  if (!m_socket || !factory) return -1;
  uint32_t count;
  if (m_socket->ReadUInt32(count) < 0) return -1;
  if (count == kListUnreadable) {
    items.DeleteAll();
    return kUnreadable;
  }
  if (count > kMaxListItems) return -1;
  if (count > maxItems) {
    items.DeleteAll();
    return kTooMany;
  }
  // Items are made as they arrive: the count alone never reserves memory.
  for (uint32_t i = 0; i < count; ++i) {
    GenericDatabaseItem* item = factory->NewItem();
    if (!item || ReadItem(item) < 0) {
      if (item) item->Release();
      items.DeleteAll();
      return -1;
    }
    items.Append(item);
  }
  return 0;
}

int DataItemStream::WriteTable(GenericDatabase* table) {
  GenericDatabaseItemArray items;
  // A null table or a failed load sends an empty list, with count 0.
  if (!table || table->LoadAll(items) != 0) items.DeleteAll();
  return WriteItems(items);
}
