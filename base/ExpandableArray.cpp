// ExpandableArray and LogicalExpandableArray: the block chain (see ExpandableArray.h).
#include "ExpandableArray.h"

#include <cstdlib>
#include <limits>

// A zero block size becomes 1, so the divisions in At and BlocksFor never divide by zero.
ExpandableArray::ExpandableArray(uint32_t blockSize) : m_blockSize(blockSize ? blockSize : 1) {}

ExpandableArray::~ExpandableArray() { KeepBlocks(0); }

uint8_t* ExpandableArray::AddBlock() {
  // The cap keeps m_blockCount from wrapping to zero.
  if (m_blockCount == std::numeric_limits<uint32_t>::max()) return nullptr;
  // One zero-filled allocation holds the link followed by the block's bytes, so freeing the link
  // frees both.
  auto* block = static_cast<Link*>(std::calloc(1, sizeof(Link) + m_blockSize));
  if (!block) return nullptr;
  if (m_last)
    m_last->next = block;
  else
    m_first = block;
  m_last = block;
  ++m_blockCount;
  return Bytes(block);
}

bool ExpandableArray::RemoveLastBlock() {
  if (m_blockCount == 0) return false;
  KeepBlocks(m_blockCount - 1);
  return true;
}

void ExpandableArray::RemoveAll() { KeepBlocks(0); }

// Keeping at least as many blocks as exist does nothing; otherwise the chain is cut after block
// keep-1, found by walking from the start, and every later block is freed.
void ExpandableArray::KeepBlocks(uint32_t keep) {
  if (keep >= m_blockCount) return;
  Link* rest;
  if (keep == 0) {
    rest = m_first;
    m_first = m_last = nullptr;
  } else {
    m_last = BlockLink(keep - 1);
    rest = m_last->next;
    m_last->next = nullptr;
  }
  m_blockCount = keep;
  while (rest) {
    Link* next = rest->next;
    std::free(rest);
    rest = next;
  }
}

// The last block is reached at once through m_last; any other is a walk of n links from the first.
ExpandableArray::Link* ExpandableArray::BlockLink(uint32_t n) const {
  if (n >= m_blockCount) return nullptr;
  if (n == m_blockCount - 1) return m_last;
  Link* block = m_first;
  while (n--) block = block->next;
  return block;
}

uint8_t* ExpandableArray::Block(uint32_t n) const {
  Link* block = BlockLink(n);
  return block ? Bytes(block) : nullptr;
}

uint8_t* ExpandableArray::At(size_t index) const {
  if (index >= Capacity()) return nullptr;
  // With block size 100, index 250 is block 2, offset 50.
  return Bytes(BlockLink(static_cast<uint32_t>(index / m_blockSize))) + index % m_blockSize;
}

// Rounds up: 250 bytes in 100-byte blocks need 3 blocks; 0 bytes need none.
uint32_t LogicalExpandableArray::BlocksFor(size_t size) const {
  return static_cast<uint32_t>(size / BlockSize() + (size % BlockSize() != 0));
}

// If a block cannot be added, the blocks this call added are freed and m_size stays as it was.
bool LogicalExpandableArray::Grow(size_t n) {
  if (n > std::numeric_limits<size_t>::max() - m_size) return false;
  const size_t size = m_size + n;
  // Keeps the block count that BlocksFor returns within uint32_t.
  if (size / BlockSize() >= std::numeric_limits<uint32_t>::max()) return false;
  const uint32_t had = BlockCount();
  const uint32_t need = BlocksFor(size);
  while (BlockCount() < need) {
    if (!AddBlock()) {
      KeepBlocks(had);
      return false;
    }
  }
  m_size = size;
  return true;
}

// Shrinking by more than the size leaves 0; blocks no longer needed are freed.
void LogicalExpandableArray::Shrink(size_t n) {
  m_size = n >= m_size ? 0 : m_size - n;
  KeepBlocks(BlocksFor(m_size));
}

void LogicalExpandableArray::RemoveAll() {
  m_size = 0;
  ExpandableArray::RemoveAll();
}
