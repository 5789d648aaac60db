// The client kit's string table: every text the kit shows, by its id. The Qt dialog passes each text
// through its translator (context "Kettrane"); the core itself has no Qt.
#pragma once

#ifndef QT_TRANSLATE_NOOP
// Marks the texts for lupdate without making the core depend on Qt.
#define QT_TRANSLATE_NOOP(scope, text) text
#endif

enum KitStringId {
  kKitSocketsFailed = 103,
  kKitCannotConnect = 104,
  kKitNoResponse = 105,
  kKitLoginError = 106,
  kKitUserPasswordError = 107,
  kKitPasswordServerError = 108,
  kKitPasswordChangeError = 109,
  kKitFieldEmpty = 110,
  kKitFieldIllegal = 111,
  kKitConfirmMismatch = 112,
  kKitPasswordChanged = 113,
  kKitForwardingServerError = 114,
  kKitForwardingOk = 115,
  kKitConfirmQuit = 116,
  kKitAppTitle = 117,
  // Texts of this system beyond the original table.
  kKitControlCharacters = 118,
  kKitForwardingEmpty = 119,
  kKitNewPasswordUnusable = 120,
  kKitHostUnknown = 121,
  kKitServerTimedOut = 122,
  kKitConnectionLost = 123,
  kKitNotPop3Reply = 124,
  kKitPasswordMayHaveChanged = 125,
  kKitForwardingMayHaveChanged = 126,
  kKitNameTimedOut = 127,
  kKitNameLookupFailed = 128,
};

// The text of a string id; "" for an unknown id.
const char* KitText(int id);

// Captions of the kit's message boxes besides the application title.
inline constexpr const char* kKitCaptionWarning = QT_TRANSLATE_NOOP("Kettrane", "Warning");
inline constexpr const char* kKitCaptionError = QT_TRANSLATE_NOOP("Kettrane", "Error");
// The dialog's window title.
inline constexpr const char* kKitDialogTitle = QT_TRANSLATE_NOOP("Kettrane", "Quorvex ClientKit");
