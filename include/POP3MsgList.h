// POP3MsgList: the message list of one open mailbox, message number n being item n - 1: per
// mailbox entry the message id, its sizes and entry flags, the sender and header flags read from the
// archive (at once, or when first asked for), and the session's deletion mark.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MessageId.h"
#include "EMailAddr.h"

struct POP3MsgItem {
  virtual ~POP3MsgItem() = default;
  MessageId id;
  uint32_t size = 0;       // FILESIZE of the entry
  uint32_t flags = 0;      // FLAGS of the entry
  int64_t pop3Size = -1;   // POP3SIZE of the entry: the file as RETR sends it, lead lines left out; -1 not counted
  EMailAddr sender;        // envelope sender from the archive (empty for the null sender)
  uint32_t headerFlags = 0;  // HDRFIELD from the archive
  uint8_t deleted = 0;       // marked deleted in this session
  uint8_t missing = 0;       // no archive record for the id
  uint8_t senderRead = 0;    // sender, headerFlags and missing have been read from the archive
};

class POP3MsgList {
 public:
  virtual ~POP3MsgList() = default;
  virtual void Clear() { m_items.clear(); }
  virtual void Allocate(size_t n) { m_items.assign(n, POP3MsgItem()); }
  virtual void UnmarkAll() {
    for (auto& item : m_items) item.deleted = 0;
  }
  void Shorten(size_t n) {
    if (n < m_items.size()) m_items.resize(n);
  }
  size_t Count() const { return m_items.size(); }
  POP3MsgItem& operator[](size_t i) { return m_items[i]; }
  const POP3MsgItem& operator[](size_t i) const { return m_items[i]; }

 private:
  std::vector<POP3MsgItem> m_items;
};
