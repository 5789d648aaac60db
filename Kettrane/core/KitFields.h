// Checks of the client kit's input fields before anything is sent to a server.
#pragma once
#include <string_view>

// A byte below the blank or DEL: such a byte would end or split a POP3 command line.
bool HasControlCharacter(std::string_view text);

// Empty, or only bytes at or below the blank.
bool IsBlankField(std::string_view text);

// A new mailbox password the server's login can take: 1 to kKitMaxPassword bytes, not only blanks.
bool IsUsableNewPassword(std::string_view text);

// The check of the server address and the user name: 0 when the text may be used, else the string id
// to show (kKitFieldEmpty for an empty text, kKitFieldIllegal for a blank or a control character).
int CheckFieldText(std::string_view text);
