// The engine's version numbers: the COM `Version` answer and the "VER" registry value.
#pragma once
#include <cstdint>

constexpr uint32_t kEngineVersion = 0x3002;
constexpr uint32_t kRegistryVersion = 300;
