// The console's string table: texts by their numeric ids (see the header).
#include "Brondel/client/ConsoleStrings.h"

#include <algorithm>
#include <iterator>

namespace {

// One row of the table: a numeric id and its untranslated text. The texts are string literals, so
// the pointers ConsoleString returns stay valid for the whole run of the program.
struct Entry {
  // Ids must increase strictly down the table. The lookup is a binary search and finds a row only
  // while this order holds, so a new entry goes in at its sorted place. With a repeated id, only
  // the first of its rows could be found.
  int id;
  // Some texts are printf-style formats (%s, %x, %02x) that callers fill in; the table itself
  // formats nothing.
  const char* text;
};

// Sorted by id.
constexpr Entry kStrings[] = {
    {1425, "Allow BCC email."},
    {1426, "FROM: in header must be the same as MAIL FROM command."},
    {1427, "Check email header fields with regular expressions."},
    {1428, "Client's host name must be valid."},
    {1429, "Disallow empty mailbox in MAIL FROM command."},
    {1430, "Refuse to relay mail."},
    {1431, "Refuse anything."},
    {1432, "Remove attachments."},
    {1433, "Scan virus."},
    {1434, "Validate domain name of sender's mailbox."},
    {1442, "No deadline"},
    {1443, "No limitation"},
    {1445, "Exclude users of NOMAILBOX group."},
    {1446, "Include users of HASMAILBOX group."},
    {1447, "Cannot add the new item(s) into database."},
    {1448, "Cannot add a new mailbox."},
    {1449, "Cannot add a new document."},
    {1450, "Cannot add a new mailing list member."},
    {1451, "Anti-SPAM Settings"},
    {1453, "Cannot add a new mailing list."},
    {1455, "Cannot add a new POP3 robot."},
    {1457, "Cannot change the password."},
    {1458, "Cannot change the state of selected item(s)."},
    {1459, "Cannot change the title of selected mailing list(s)."},
    {1461, "Do you wish to disconnect from %s?"},
    {1462, "Connected!!\nThe remote server is running %s %x.%02x."},
    {1464, "Unable to create connection to the remote host."},
    {1465, "Tahoma"},
    {1467, "Cannot delete selected title(s)."},
    {1468, "Are you sure to delete selected item(s)?"},
    {1469, "Cannot delete selected user(s)."},
    {1470, "Start to remove email of selected user(s)?"},
    {1471, "Cannot download information from the server."},
    {1472, "Duplicated user name."},
    {1476, "This name is used in the system aliases list. Please choose another name."},
    {1477, "The IP numbers are invalid."},
    {1478, "Illegal time value."},
    {1479, "The version of remote mail server is incorrect."},
    {1480, "You didn't input complete information in some fields."},
    {1481, "The email address is invalid or syntax error."},
    {1483, "Cannot load the information of auto-responders."},
    {1484, "Cannot load documents list."},
    {1485, "Cannot load membership data of specific mailing list."},
    {1486, "Cannot download mailing lists."},
    {1487, "Cannot download information from server."},
    {1488, "Cannot download user lists."},
    {1489, "Quorvex Brondel"},
    {1490, "The password is different from its confirmation.\nPlease try again."},
    {1491, "Cannot change forwarding address."},
    {1492, "Failed to modify the settings of selected item(s)."},
    {1493, "Cannot modify the settings of the mail server."},
    {1495, "Notice!"},
    {1496, "Require outbound SMTP server!\nReset to standalone mode."},
    {1498, "Cannot open the file."},
    {1499, "Options"},
    {1500, "Mailboxes"},
    {1501, "Auto Responders"},
    {1502, "Documents Manager"},
    {1503, "External Modules"},
    {1505, "Mailing Lists"},
    {1506, "Mailbox Aliases"},
    {1507, "POP3 Robots"},
    {1509, "Virtual Hosts"},
    {1510, "Cannot change the postmaster settings."},
    {1512, "Remote server error"},
    {1514, "Remote server is running a different version from expected."},
    {1515, "You should assign a password for posting email to the list."},
    {1516, "Cannot remail queued mail to specified destination.\nOr, find no forwarding destination."},
    {1517, "The syntax of the max email size is wrong."},
    {1518, "unlimited"},
    {1519, "Warning"},
    {1520, "Quorvex Brondel"},
    {1521, "You didn't choose a valid dialup entry!\nReset to standalone mode."},
    {1522, "You have to be a member so that you can post mail to this list."},
    {1525, "Properites"},
    {1526, "Properties"},
    {1529, "Change &retrieving interval"},
    {1530, "Move &Down"},
    {1620, "Scan the email online if it is smaller than the given size"},
};

}  // namespace

// The id is found by binary search over kStrings. Ids in the gaps of the numbering, such as 1444,
// have no row and give null.
const char* ConsoleString(int id) {
  const Entry* end = std::end(kStrings);
  // lower_bound returns the first row whose id is not below the one asked for. Example: for 1444
  // it lands on 1445, which then fails the equality test below.
  const Entry* it =
      std::lower_bound(std::begin(kStrings), end, id, [](const Entry& e, int key) { return e.id < key; });
  // Both tests are needed. The end test covers ids above 1620. The equality test covers ids in a
  // gap and ids below 1425, for which lower_bound returns the 1425 row.
  return it != end && it->id == id ? it->text : nullptr;
}

// Meant for callers that need printable text in every case: "<unknown>" makes a missing id visible
// instead of letting a null pointer reach a message box.
const char* LoadStringOrUnknown(int id) {
  const char* text = ConsoleString(id);
  // The fallback is a literal as well, so the returned pointer is never null and never needs
  // freeing.
  return text ? text : "<unknown>";
}
