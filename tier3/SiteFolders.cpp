// The site's folder paths and their creation.
#include "SiteFolders.h"

#include "SystemInfo.h"

std::string ExecFolder = "./";
std::string MailFolder;
std::string LogFolder;
std::string SpoolFolder;
std::string DBFolder;
std::string PreprocFolder;

void SetSiteFolders(const char* mailFolder) {
  MailFolder = mailFolder ? mailFolder : "";
  // Appends a slash so each subfolder joins cleanly: "/srv/mail" gives "/srv/mail/LOG/". A null or
  // empty folder leaves MailFolder empty and the others relative, such as "LOG/".
  if (!MailFolder.empty() && MailFolder.back() != '/') MailFolder += '/';
  LogFolder = MailFolder + "LOG/";
  SpoolFolder = MailFolder + "SPOOL/";
  DBFolder = MailFolder + "DB/";
  PreprocFolder = MailFolder + "PREPROC/";
}

bool CreateServerFolders() {
  // Re-derives the subfolders from MailFolder first. An empty MailFolder fails; otherwise each
  // folder is created in turn, stopping at the first failure.
  SetSiteFolders(MailFolder.c_str());
  if (MailFolder.empty()) return false;
  for (const std::string* folder : {&MailFolder, &LogFolder, &SpoolFolder, &DBFolder, &PreprocFolder}) {
    if (!SystemInfo::CreateFolderPath(folder->c_str())) return false;
  }
  return true;
}
