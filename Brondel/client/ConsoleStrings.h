// The console's string table: every message and caption by its numeric id, as the views, dialogs and
// the connection record name them. The texts are the untranslated originals; the user interface passes
// them through Qt's translation (context "Brondel") before showing them.
#pragma once

// Ids the code names; the table holds further ones used by the list views and the settings sheets.
enum ConsoleStringId : int {
  kStrDeleteQuestion = 1468,  // "Are you sure to delete selected item(s)?"
  kStrCannotChangePassword = 1457,
  kStrAntiSpamCaption = 1451,
  kStrDisconnectQuestion = 1461,  // takes the server name
  kStrConnected = 1462,           // takes the product name and the version's two bytes
  kStrCannotConnect = 1464,
  kStrDisplayFontFace = 1465,
  kStrCannotDownload = 1471,
  kStrWrongServerVersion = 1479,
  kStrAppCaption = 1489,
  kStrPasswordMismatch = 1490,
  kStrCannotModifySettings = 1493,
  kStrOptionsCaption = 1499,
  kStrMailboxes = 1500,  // 1500 to 1509: the navigation nodes
  kStrAutoResponders = 1501,
  kStrDocuments = 1502,
  kStrExternalModules = 1503,
  kStrMailingLists = 1505,
  kStrMailboxAliases = 1506,
  kStrPop3Robots = 1507,
  kStrVirtualHosts = 1509,
  kStrCannotChangePostmaster = 1510,
  kStrRemoteServerError = 1512,
  kStrDifferentVersion = 1514,
  kStrUnlimited = 1518,
  kStrWarning = 1519,
  kStrTitle = 1520,  // "Quorvex Brondel"
};

// The text of a string id; null when the table has none.
const char* ConsoleString(int id);
// The text of a string id, or "<unknown>" when the table has none.
const char* LoadStringOrUnknown(int id);
