// ExpandableArray: byte storage in a chain of zero-filled blocks of one fixed size; each block is a
// link word followed by its bytes, so storage grows without moving what it holds.
// LogicalExpandableArray adds a logical size that grows and shrinks by whole blocks.
#pragma once
#include <cstddef>
#include <cstdint>

class ExpandableArray {
 public:
  // A block size of 0 counts as 1.
  explicit ExpandableArray(uint32_t blockSize);
  ExpandableArray(const ExpandableArray&) = delete;
  ExpandableArray& operator=(const ExpandableArray&) = delete;
  virtual ~ExpandableArray();

  // Adds a zero-filled block at the end: its bytes, or null when memory runs out.
  virtual uint8_t* AddBlock();
  // Frees the last block; false when there is none.
  virtual bool RemoveLastBlock();
  // Frees every block.
  virtual void RemoveAll();

  // Byte i of the storage; null beyond the last block.
  uint8_t* At(size_t index) const;
  // The bytes of block n; null beyond the last block.
  uint8_t* Block(uint32_t n) const;
  uint32_t BlockCount() const { return m_blockCount; }
  uint32_t BlockSize() const { return m_blockSize; }
  // Blocks x block size.
  size_t Capacity() const { return size_t(m_blockCount) * m_blockSize; }

 protected:
  // Frees the blocks after the first keep ones (keep not below the count: nothing).
  void KeepBlocks(uint32_t keep);

 private:
  struct Link {
    Link* next;
  };
  static uint8_t* Bytes(Link* block) { return reinterpret_cast<uint8_t*>(block + 1); }
  Link* BlockLink(uint32_t n) const;

  const uint32_t m_blockSize;
  Link* m_first = nullptr;
  Link* m_last = nullptr;
  uint32_t m_blockCount = 0;
};

class LogicalExpandableArray : public ExpandableArray {
 public:
  using ExpandableArray::ExpandableArray;

  // Grows the logical size by n, adding blocks until the capacity covers it. False, with the size
  // and the blocks as they were, when the size would overflow or a block cannot be made.
  virtual bool Grow(size_t n);
  // Shrinks the logical size by n (by more than the size: to 0) and frees the blocks it no longer
  // needs.
  virtual void Shrink(size_t n);
  void RemoveAll() override;
  size_t Size() const { return m_size; }

 private:
  uint32_t BlocksFor(size_t size) const;

  size_t m_size = 0;
};
