// ComTypes: identity comparison and argument checks.
#include "platform/com/ComTypes.h"

#include <cctype>

bool SameGuid(std::string_view a, std::string_view b) {
  // Compares byte by byte without case, so "{ab…}" matches "{AB…}". Texts of different lengths
  // never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IsGuidText(std::string_view t) {
  // Needs 38 characters: two braces, 32 hex digits and 4 dashes. The dashes sit at 9, 14, 19 and
  // 24, giving groups of 8-4-4-4-12.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? t[i] != '-' : !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  return true;
}

// For example, args {Int32, Text} checked against {Int32, Int32} has the same count but fails at
// the second value with DISP_E_TYPEMISMATCH.
HRESULT CheckComArgs(const ComArgs& args, std::initializer_list<ComType> types) {
  if (args.size() != types.size()) return DISP_E_BADPARAMCOUNT;
  size_t i = 0;
  for (ComType t : types)
    if (args[i++].type != t) return DISP_E_TYPEMISMATCH;
  return S_OK;
}
