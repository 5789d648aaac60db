// Checks of the client kit's input fields.
#include "Kettrane/core/KitFields.h"

#include "Kettrane/core/KitExchange.h"
#include "Kettrane/core/KitStrings.h"

namespace {

// Control bytes are 0x00 to 0x1F and DEL; bytes 0x80 and above, as in UTF-8 text, are not control
// bytes.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool HasControlCharacter(std::string_view text) {
  for (char c : text)
    if (IsControl(static_cast<unsigned char>(c))) return true;
  return false;
}

bool IsBlankField(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 0x20) return false;
  return true;
}

// The size counts bytes, not characters: eleven three-byte UTF-8 characters make 33 bytes and are
// refused.
bool IsUsableNewPassword(std::string_view text) { return !IsBlankField(text) && text.size() <= kKitMaxPassword; }

// The blank is refused here too, unlike in HasControlCharacter, so "mail host" gives
// kKitFieldIllegal; the empty text is tested first and gets kKitFieldEmpty.
int CheckFieldText(std::string_view text) {
  if (text.empty()) return kKitFieldEmpty;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return kKitFieldIllegal;
  }
  return 0;
}
