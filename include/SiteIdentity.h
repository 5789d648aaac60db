// SiteIdentity: which site a database belongs to. A site's database holds the site's name and an id
// drawn when the site first opened it (SiteRecord); the site's registry key keeps the same id
// (SiteId). A database, or a write-ahead log beside it, of another site or installation is refused
// by every program that opens the site's tables, naming both, before anything is read into the site
// or written.
#pragma once
#include <string>

// The registry key of the installation's sites (below HKLM) and the value that keeps a site's id.
inline constexpr const char* kSitesRegistryKey = "SOFTWARE\\Quorvex3";
inline constexpr const char* kSiteIdValue = "SiteId";

// The id site's registry key keeps: 0 with it, 1 none (no key, or no value), -1 unreadable (*why).
int ReadSiteRegistryId(const std::string& site, std::string& id, std::string* why);

// Why the database of the current table folder (databaseFile) is not that of site `site`; with an
// empty site, not that of the site it names, whose registry key must keep its id and name the mail
// folder mailFolder (a program that knows only the folder). A write-ahead log beside the file that
// holds another identity than the file is refused too. Empty when the database may be used (also
// when it holds no identity yet while the site's key keeps none: a database of an older version).
// Reads only; call on a context that only reads.
std::string CheckSiteIdentity(const std::string& databaseFile, const std::string& site,
                              const std::string& mailFolder);

// Records the site's identity where it is missing: an id drawn and kept in the site's registry key
// first, then the name and id in the database of the current table folder. Call once the tables
// are open (after CheckSiteIdentity). 0, or -1 with why.
int RecordSiteIdentity(const std::string& site, std::string* why);
