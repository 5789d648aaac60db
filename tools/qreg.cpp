// qreg: reads and writes the installation's registry store from the command line.
//
//   qreg [--root DIR] get KEY NAME
//   qreg [--root DIR] set KEY NAME sz|dword|binary VALUE
//   qreg [--root DIR] list KEY
//   qreg [--root DIR] delete KEY [NAME]
//
// KEY is written like "HKLM\SOFTWARE\Quorvex3\vhDefault". REG_DWORD prints in decimal, REG_SZ as its
// text, REG_BINARY as lower-case hex. Exit 0 on success; 1 on a failure (a missing key or value, a
// store that cannot be read or written), 2 on a usage error (a missing or unknown word, a key, type or
// value that cannot be written so), each with a message on standard error saying why.
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "InstallationRoot.h"
#include "ProgramOptions.h"
#include "platform/registry/Registry.h"

namespace {

// Only the two failure codes are named; success is written as a literal 0 where each command
// returns.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: qreg [--root DIR] get KEY NAME\n"
    "       qreg [--root DIR] set KEY NAME sz|dword|binary VALUE\n"
    "       qreg [--root DIR] list KEY\n"
    "       qreg [--root DIR] delete KEY [NAME]\n";

// Prints the reason, then the whole usage text, and returns 2, so a caller can end with `return
// Usage(...)`.
int Usage(const std::string& why) {
  std::fprintf(stderr, "qreg: %s\n%s", why.c_str(), kUsage);
  return kExitUsage;
}

// RegErrorText turns the registry status into words; `what` names the key, or the key and value,
// that was being worked on.
int Fail(long rc, const std::string& what) {
  std::fprintf(stderr, "qreg: %s: %s\n", what.c_str(), RegErrorText(rc));
  return kExitFailed;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case REG_SZ: return "sz";
    case REG_DWORD: return "dword";
    case REG_BINARY: return "binary";
    default: return "unknown";
  }
}

// Each byte becomes two lower-case digits, high nibble first: {0x0A, 0xFF} gives "0aff". Empty
// data gives an empty string.
std::string Hex(const std::vector<uint8_t>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A REG_DWORD is read as a number only when it holds exactly four bytes; a dword of any other
// size, and any type but REG_SZ, is printed as hex. A REG_SZ is cut at its first NUL, so the
// terminator that Set stores is not printed; text with no NUL is printed whole.
std::string Show(uint32_t type, const std::vector<uint8_t>& data) {
  if (type == REG_DWORD && data.size() == 4) {
    // Little-endian: bytes 01 02 00 00 give 513. The top byte is cast first so that the shift by
    // 24 is done in 32-bit unsigned arithmetic.
    uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<uint32_t>(data[3]) << 24);
    return std::to_string(v);
  }
  if (type == REG_SZ) {
    std::string text(data.begin(), data.end());
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
  }
  return Hex(data);
}

// Leading signs and spaces are refused here because strtoull would skip spaces and accept a minus
// sign. "0x1F" gives 31; "0x" alone, "12abc" and "4294967296" are refused.
bool ParseDword(const char* text, uint32_t& out) {
  if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
    if (!*text) return false;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, base);
  // errno catches strtoull's own overflow, *end catches trailing characters, and the bound keeps
  // the value within 32 bits.
  if (errno || *end || v > 0xFFFFFFFFull) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Digits are read in pairs, either case, and appended to `out`: "0A1b" gives {0x0A, 0x1B}. An odd
// length fails before anything is appended, and an empty string succeeds with no bytes.
bool ParseHex(const char* text, std::vector<uint8_t>& out) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  size_t n = std::strlen(text);
  if (n % 2) return false;
  for (size_t i = 0; i < n; i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Callers return kExitUsage when this fails, since the message has already been printed.
bool ParseKey(const char* text, HKEY* hive, std::string* subkey) {
  if (RegParseKeyPath(text, hive, subkey)) return true;
  std::fprintf(stderr, "qreg: %s: key must begin with HKLM\\ or HKCR\\\n", text);
  return false;
}

// The key is only opened, never created, so a missing key or value ends in Fail with exit 1.
int Get(const char* keyText, const char* name) {
  HKEY hive;
  std::string subkey;
  if (!ParseKey(keyText, &hive, &subkey)) return kExitUsage;
  RegKeyHolder key;
  long rc = RegOpenKey(hive, subkey.c_str(), key.out());
  if (rc != REG_OK) return Fail(rc, keyText);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  rc = RegQueryValue(key.get(), name, &type, data);
  if (rc != REG_OK) return Fail(rc, std::string(keyText) + " " + name);
  std::printf("%s\n", Show(type, data).c_str());
  return 0;
}

int Set(const char* keyText, const char* name, const char* typeText, const char* valueText) {
  HKEY hive;
  std::string subkey;
  if (!ParseKey(keyText, &hive, &subkey)) return kExitUsage;
  uint32_t type;
  std::vector<uint8_t> data;
  // The bytes are built before the store is touched, so a bad type or value exits 2 with nothing
  // created.
  if (!std::strcmp(typeText, "sz")) {
    type = REG_SZ;
    data.assign(valueText, valueText + std::strlen(valueText) + 1);  // stored with its NUL
  } else if (!std::strcmp(typeText, "dword")) {
    type = REG_DWORD;
    uint32_t v;
    if (!ParseDword(valueText, v)) {
      std::fprintf(stderr, "qreg: %s: not a 32-bit number (decimal or 0x hex)\n", valueText);
      return kExitUsage;
    }
    // The dword is stored little-endian to match Show: 258 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
  } else if (!std::strcmp(typeText, "binary")) {
    type = REG_BINARY;
    if (!ParseHex(valueText, data)) {
      std::fprintf(stderr, "qreg: %s: not an even number of hex digits\n", valueText);
      return kExitUsage;
    }
  } else {
    std::fprintf(stderr, "qreg: %s: type must be sz, dword or binary\n", typeText);
    return kExitUsage;
  }
  RegKeyHolder key;
  // Unlike get, list and delete, set creates the key rather than opening it.
  long rc = RegCreateKey(hive, subkey.c_str(), key.out());
  // A not-found status from creating the key or setting the value is reported as an I/O error.
  if (rc != REG_OK) return Fail(rc == REG_ERROR_NOT_FOUND ? REG_ERROR_IO : rc, keyText);
  rc = RegSetValue(key.get(), name, type, data.data(), static_cast<uint32_t>(data.size()));
  if (rc != REG_OK) return Fail(rc == REG_ERROR_NOT_FOUND ? REG_ERROR_IO : rc,
                                std::string(keyText) + " " + name);
  return 0;
}

// Subkeys are printed first, each with a trailing backslash. Values follow as tab-separated name,
// type and shown value, with an unnamed value printed as "(default)".
int List(const char* keyText) {
  HKEY hive;
  std::string subkey;
  if (!ParseKey(keyText, &hive, &subkey)) return kExitUsage;
  RegKeyHolder key;
  long rc = RegOpenKey(hive, subkey.c_str(), key.out());
  if (rc != REG_OK) return Fail(rc, keyText);
  std::vector<std::string> subkeys;
  if ((rc = RegListKeys(key.get(), subkeys)) != REG_OK) return Fail(rc, keyText);
  for (const auto& s : subkeys) std::printf("%s\\\n", s.c_str());
  // Values are read by index until REG_ERROR_NO_MORE_ITEMS. Any other status ends with exit 1,
  // after the lines already printed.
  for (uint32_t i = 0;; ++i) {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    rc = RegEnumValue(key.get(), i, name, &type, &data);
    if (rc == REG_ERROR_NO_MORE_ITEMS) break;
    if (rc != REG_OK) return Fail(rc, keyText);
    std::printf("%s\t%s\t%s\n", name.empty() ? "(default)" : name.c_str(), TypeName(type),
                Show(type, data).c_str());
  }
  return 0;
}

// With a NAME, one value is removed from an existing key; without one, the key and everything
// below it are removed.
int Delete(const char* keyText, const char* name) {
  HKEY hive;
  std::string subkey;
  if (!ParseKey(keyText, &hive, &subkey)) return kExitUsage;
  long rc;
  if (name) {
    RegKeyHolder key;
    rc = RegOpenKey(hive, subkey.c_str(), key.out());
    if (rc != REG_OK) return Fail(rc, keyText);
    rc = RegDeleteValue(key.get(), name);
    if (rc != REG_OK) return Fail(rc, std::string(keyText) + " " + name);
    return 0;
  }
  // A subkey that is empty or made only of backslashes means the text named just a hive, which is
  // refused as a usage error.
  if (subkey.find_first_not_of('\\') == std::string::npos) {
    std::fprintf(stderr, "qreg: %s: a hive cannot be deleted\n", keyText);
    return kExitUsage;
  }
  rc = RegDeleteTree(hive, subkey.c_str());
  if (rc != REG_OK) return Fail(rc, keyText);
  return 0;
}

}  // namespace

// A root given on the command line must be a folder that exists: a mistyped one would otherwise
// become a whole new, empty tree. 0, or the exit code after saying why.
int CheckRoot(const char* root) {
  // stat follows symbolic links, so a link to a folder is accepted as a root.
  struct stat st{};
  if (::stat(root, &st) != 0) {
    std::fprintf(stderr, "qreg: root %s: %s (make the folder first for a new tree)\n", root, std::strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "qreg: root %s: not a folder\n", root);
    return 1;
  }
  return 0;
}

// Option words come before the command, and each --root is checked and then set as it is read.
int main(int argc, char** argv) {
  static constexpr ProgramOption kOptions[] = {{"--root", "a folder"}};
  const std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  while (at < words.size() && IsOptionWord(words[at])) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    if (option.kind == OptionWord::kHelp) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.kind != OptionWord::kOption) return Usage(option.why);
    if (const int failed = CheckRoot(option.value.c_str())) return failed;
    SetInstallationRoot(option.value.c_str());
  }
  // `at` counts the words after argv[0], so adding 1 gives the command's index in argv. For "qreg
  // --root /x get K N", at=2, i=3 and n=3, the command included.
  const int i = static_cast<int>(at) + 1;
  int n = argc - i;
  if (n < 1) return Usage("a command is missing");
  const std::string cmd = argv[i];
  char** a = argv + i + 1;
  struct Command {
    const char* name;
    const char* words;  // what follows it
    int least, most;    // how many words, the command included
  } static const kCommands[] = {
      {"get", "KEY NAME", 3, 3},
      {"set", "KEY NAME TYPE VALUE", 5, 5},
      {"list", "KEY", 2, 2},
      {"delete", "KEY [NAME]", 2, 3},
  };
  for (const Command& c : kCommands) {
    if (cmd != c.name) continue;
    // For example, delete with four words gives "delete takes only KEY [NAME]".
    if (n < c.least || n > c.most)
      return Usage(cmd + (n < c.least ? " needs " : " takes only ") + c.words);
    if (cmd == "get") return Get(a[0], a[1]);
    if (cmd == "set") return Set(a[0], a[1], a[2], a[3]);
    if (cmd == "list") return List(a[0]);
    // Three words pass the NAME; with two, nullptr asks Delete to remove the whole key.
    return Delete(a[0], n == 3 ? a[1] : nullptr);
  }
  return Usage("unknown command " + cmd);
}
