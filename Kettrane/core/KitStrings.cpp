// The client kit's string table.
#include "Kettrane/core/KitStrings.h"

namespace {

// One entry of the table: a KitStringId and its English text. QT_TRANSLATE_NOOP leaves the literal
// itself, so the pointer stays valid for the whole program.
struct KitString {
  int id;
  const char* text;
};

// KitText scans this array from the top and returns the first entry whose id matches, so the order
// of the entries does not matter while each id is listed once. The new-password text states the
// range 1 to 32 by hand, so it has to change along with kKitMaxPassword. A "\n" inside a text
// starts a new line of the shown message.
constexpr KitString kTable[] = {
    {kKitSocketsFailed, QT_TRANSLATE_NOOP("Kettrane", "Windows sockets initialization failed.")},
    {kKitCannotConnect, QT_TRANSLATE_NOOP("Kettrane", "Cannot connect to remote POP3 server.")},
    {kKitNoResponse, QT_TRANSLATE_NOOP("Kettrane", "Remote POP3 server does not respond.")},
    {kKitLoginError, QT_TRANSLATE_NOOP("Kettrane", "Error login.")},
    {kKitUserPasswordError, QT_TRANSLATE_NOOP("Kettrane", "Error user/password.")},
    {kKitPasswordServerError,
     QT_TRANSLATE_NOOP("Kettrane",
                       "POP3 server send error message while changing new password.\n(1)Maybe it is not a "
                       "Tarrow POP3 Server.\n(2) Password error.\n(3) This is a NT system account.")},
    {kKitPasswordChangeError, QT_TRANSLATE_NOOP("Kettrane", "Change new password error.")},
    {kKitFieldEmpty, QT_TRANSLATE_NOOP("Kettrane", "Host/User field cannot be empty.")},
    {kKitFieldIllegal, QT_TRANSLATE_NOOP("Kettrane", "Host/User fields contain illegal characters.")},
    {kKitConfirmMismatch,
     QT_TRANSLATE_NOOP("Kettrane", "The confirmation of the new password does not match your new password.")},
    {kKitPasswordChanged, QT_TRANSLATE_NOOP("Kettrane", "Change password successfully.")},
    {kKitForwardingServerError,
     QT_TRANSLATE_NOOP(
         "Kettrane",
         "POP3 server send error message while set forwarding address.\n(1)Maybe it is not a "
         "Tarrow POP3 Server.\n(2) Forwarding address error.\n(3) This is a NT system account.")},
    {kKitForwardingOk, QT_TRANSLATE_NOOP("Kettrane", "Forwaring OK.")},
    {kKitConfirmQuit, QT_TRANSLATE_NOOP("Kettrane", "Are you sure to quit?")},
    {kKitAppTitle, QT_TRANSLATE_NOOP("Kettrane", "Quorvex Client Kit")},
    {kKitControlCharacters, QT_TRANSLATE_NOOP("Kettrane", "The fields cannot contain control characters.")},
    {kKitForwardingEmpty, QT_TRANSLATE_NOOP("Kettrane", "The forwarding address cannot be empty.")},
    {kKitNewPasswordUnusable,
     QT_TRANSLATE_NOOP("Kettrane", "The new password must have 1 to 32 characters and not only blanks.")},
    {kKitHostUnknown, QT_TRANSLATE_NOOP("Kettrane", "The POP3 server's name cannot be found.")},
    {kKitServerTimedOut, QT_TRANSLATE_NOOP("Kettrane", "The POP3 server did not answer in time.")},
    {kKitConnectionLost, QT_TRANSLATE_NOOP("Kettrane", "The connection to the POP3 server was lost.")},
    {kKitNotPop3Reply, QT_TRANSLATE_NOOP("Kettrane", "The server's answer is not a POP3 reply.")},
    {kKitPasswordMayHaveChanged,
     QT_TRANSLATE_NOOP("Kettrane",
                       "The exchange ended after the new password was sent, before the server answered:\n"
                       "the password may have changed. Log in with the new password to find out.")},
    {kKitForwardingMayHaveChanged,
     QT_TRANSLATE_NOOP("Kettrane",
                       "The exchange ended after the forwarding was sent, before the server answered:\n"
                       "the forwarding may have changed.")},
    {kKitNameTimedOut, QT_TRANSLATE_NOOP("Kettrane", "The POP3 server's name could not be looked up in time.")},
    {kKitNameLookupFailed,
     QT_TRANSLATE_NOOP("Kettrane", "The POP3 server's name could not be looked up: the name service failed.")},
};

}  // namespace

// A linear search of the 26 entries. The pointer returned is the table's own literal and must not
// be freed. For an id not in the table, such as 200, the empty literal comes back, so the caller
// always gets a valid string.
const char* KitText(int id) {
  for (const KitString& s : kTable)
    if (s.id == id) return s.text;
  return "";
}
