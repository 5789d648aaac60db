// DbfFixtures: the xBase fixture tables of tests/platform/dbf_fixtures.py (written by Debian's
// python3-dbf, not by our reader), generated into a temporary folder for one test program.
#pragma once
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/ScopedTempDir.h"

class DbfFixtures {
 public:
  // Runs the generator; Ok() says whether it worked.
  DbfFixtures() {
    const std::string command = std::string("/usr/bin/python3 ") + QV_SOURCE_DIR +
                                "/tests/platform/dbf_fixtures.py " + m_dir.path();
    m_ok = std::system(command.c_str()) == 0;
  }
  bool Ok() const { return m_ok; }
  std::string Path(const std::string& name) const { return m_dir.file(name); }
  const ScopedTempDir& Dir() const { return m_dir; }

  static std::vector<char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
  }

 private:
  ScopedTempDir m_dir;
  bool m_ok = false;
};
