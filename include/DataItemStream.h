// DataItemStream: record items and lists of items on the administration link, field by field in
// the order the item class describes them. The engine (mode 0) writes fields marked SentByEngine
// and reads those marked AcceptedByEngine; the console (mode 1) the reverse; mode 2 moves every
// field. Field encodings: number 32-bit big-endian; text and enciphered text a counted string
// (null as length 0, length 0 read as null); counted 16-bit array a compact count then the elements
// low byte first; wide text a counted UTF-16LE string; enciphered blocks never travel.
#pragma once
#include <cstdint>

#include "GenericDatabaseItem.h"

class SocketObject;
class GenericDatabase;

class DataItemStream {
 public:
  enum Mode : int32_t { Engine = 0, Console = 1, AllFields = 2 };
  enum Direction { Writing, Reading };
  // The most items one list may announce; a larger count is refused before anything is read.
  static constexpr uint32_t kMaxListItems = 1u << 20;
  // The count that says the sender could not read its list (no item follows).
  static constexpr uint32_t kListUnreadable = 0xFFFFFFFFu;
  // ReadItems' result for kListUnreadable.
  static constexpr int kUnreadable = 1;
  // ReadItems' result for a count above the reader's limit (nothing after the count was read).
  static constexpr int kTooMany = 2;

  DataItemStream(SocketObject* socket, int32_t mode) : m_socket(socket), m_mode(mode) {}
  virtual ~DataItemStream() = default;

  // The whole table (GenericDatabase::LoadAll); an empty or unreadable table goes as count 0.
  virtual int WriteTable(GenericDatabase* table);
  // The count, every item, then a flush. 0 or -1.
  virtual int WriteItems(const GenericDatabaseItemArray& items);
  // The count kListUnreadable, then a flush: the list could not be read. 0 or -1.
  virtual int WriteUnreadable();
  virtual int WriteItem(GenericDatabaseItem* item, bool flush);
  // Reads a count and that many items made by factory->NewItem(); 0, kUnreadable (the sender could
  // not read its list: nothing follows, the list is emptied), kTooMany (a count above maxItems), or
  // -1 with the list emptied.
  virtual int ReadItems(GenericDatabaseItemArray& items, GenericDatabaseItem* factory,
                        uint32_t maxItems = kMaxListItems);
  // Reads the fields the mode lets through, then the item's AfterRead. 0, or -1 at once on failure.
  virtual int ReadItem(GenericDatabaseItem* item);
  // True when the field is left out in this direction under the mode.
  virtual bool SkipField(Direction direction, bool sentByEngine, bool acceptedByEngine) const;

 private:
  template <class Op>
  int EachField(GenericDatabaseItem* item, Direction direction, Op op);
  int WriteField(const ItemFieldDesc& d);
  int ReadField(const ItemFieldDesc& d);

  SocketObject* m_socket;
  int32_t m_mode;
};
