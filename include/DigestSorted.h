// The order of the digest-keyed sets: items kept sorted by the 16-byte MD5 digest of their text,
// compared bytewise, and found by binary search.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MD5.h"

// The first of count items (each with a `digest` member) whose digest is not below the given one.
template <class Item>
size_t DigestLowerBound(const Item* items, size_t count, const uint8_t digest[MD5Class::DigestSize]) {
  size_t low = 0, high = count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (std::memcmp(items[middle].digest, digest, MD5Class::DigestSize) < 0)
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

// Whether the item at index exists and carries the digest.
template <class Item>
bool DigestAt(const Item* items, size_t count, size_t index, const uint8_t digest[MD5Class::DigestSize]) {
  return index < count && std::memcmp(items[index].digest, digest, MD5Class::DigestSize) == 0;
}
