// MailBoxListing: one mailbox's entries in arrival order, as a POP3 login lists them, kept by the
// mailbox table and shared read-only by every session that lists that mailbox. The entries live in
// blocks of a fixed size, so a listing extended by new arrivals shares every full block with the
// listing it grew from. Its change mark says which committed state of the mailbox it shows.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "MessageId.h"

struct MailBoxEntry {
  MessageId id;
  uint32_t fileSize = 0;  // FILESIZE
  uint32_t flags = 0;     // FLAGS
  int32_t pop3Size = -1;  // POP3SIZE; negative: not counted
};

// The change mark of one account's entries, kept in the usage table with every change of them.
struct MailBoxMark {
  uint64_t serial = 0;  // moves on with every committed change of the entries; 0: no usage record
  uint64_t cut = 0;     // the serial of the last change that was not an arrival
  int32_t count = 0;    // the number of entries
};

class MailBoxListing {
 public:
  static constexpr size_t kBlockSize = 1024;
  // The FLAGS bit whose entries a session lists with a To: lead line.
  static constexpr uint32_t kAddressedFlag = 0x1;

  MailBoxListing() = default;
  // A listing that starts with every entry of base (full blocks shared, not copied).
  explicit MailBoxListing(const MailBoxListing& base);
  MailBoxListing& operator=(const MailBoxListing&) = delete;

  size_t Count() const { return m_count; }
  const MailBoxEntry& operator[](size_t i) const { return (*m_blocks[i / kBlockSize])[i % kBlockSize]; }

  // Totals over the entries that have a POP3 size: the sum of the sizes, their number, and how many
  // of them carry kAddressedFlag.
  uint64_t CountedSizeSum() const { return m_countedSum; }
  size_t CountedEntries() const { return m_counted; }
  size_t CountedAddressed() const { return m_countedAddressed; }
  // The positions of the entries without a POP3 size (entries of an older table), ascending.
  const std::vector<uint32_t>& Uncounted() const { return m_uncounted; }

  // The arrival time of the last entry, and how many entries at the end arrived at that time.
  int32_t LastArrival() const { return m_lastArrival; }
  size_t LastArrivalRun() const { return m_lastRun; }

  // The committed state shown: serial 0 when it is not known (such a listing is never kept).
  const MailBoxMark& Mark() const { return m_mark; }
  void SetMark(const MailBoxMark& mark) { m_mark = mark; }
  // Whether it shows the committed state that mark names.
  bool Shows(const MailBoxMark& mark) const {
    return mark.serial != 0 && m_mark.serial == mark.serial && m_mark.cut == mark.cut;
  }

  // Building, before the listing is shared: the next entry in arrival order.
  void Append(const MailBoxEntry& entry, int32_t arrival);

  // The entries of base less those of the ids deleted (the full blocks before the first one shared),
  // with base's last arrival; null when that cannot be told exactly: an id not in base or in it more
  // than once, or every entry of the last arrival time deleted (the arrival time of the entry left
  // last is not kept).
  static std::shared_ptr<MailBoxListing> Without(const MailBoxListing& base, const std::vector<MessageId>& deleted);

 private:
  // The entry at the end, with the totals (Push) or without them (Store); the arrival run is the
  // caller's.
  void Push(const MailBoxEntry& entry);
  void Store(const MailBoxEntry& entry);

  using Block = std::vector<MailBoxEntry>;
  std::vector<std::shared_ptr<Block>> m_blocks;
  bool m_lastBlockShared = false;  // the last block also belongs to the base listing
  size_t m_count = 0;
  uint64_t m_countedSum = 0;
  size_t m_counted = 0;
  size_t m_countedAddressed = 0;
  std::vector<uint32_t> m_uncounted;
  int32_t m_lastArrival = 0;
  size_t m_lastRun = 0;
  MailBoxMark m_mark;
};
