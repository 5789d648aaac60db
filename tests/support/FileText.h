// FileText: the whole of a file's bytes, for tests that look into what was written.
#pragma once
#include <fstream>
#include <iterator>
#include <string>

// Empty when the file cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
