// Crc32: the IEEE 802.3 CRC-32 (as used by zlib and PNG), guarding the store's record files and the
// installation key file against truncation and corruption.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);
