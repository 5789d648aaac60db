// SiteFolders: the folders of the site this engine process runs: the mail folder and, below it, LOG/
// (trace files), SPOOL/ (message files), DB/ (tables and list files) and PREPROC/ (attachment work
// folders). Set once while the site starts, before other threads run, and only read afterwards.
#pragma once
#include <string>

extern std::string ExecFolder;     // the program folder, with a trailing '/'
extern std::string MailFolder;     // the site's absolute mail folder, with a trailing '/'
extern std::string LogFolder;      // MailFolder + "LOG/"
extern std::string SpoolFolder;    // MailFolder + "SPOOL/"
extern std::string DBFolder;       // MailFolder + "DB/"
extern std::string PreprocFolder;  // MailFolder + "PREPROC/"

// Sets MailFolder (a trailing '/' is added when missing) and the four folders below it. Nothing is
// created.
void SetSiteFolders(const char* mailFolder);
// Sets the folders from MailFolder as SetSiteFolders does and creates the mail folder and the four
// folders below it, level by level (existing folders are fine). false when one cannot be created.
bool CreateServerFolders();
