// SiteIdentity: which site a database belongs to. A site's database holds the site's name and an id
// drawn when the site first opened it (SiteRecord); the site's registry key keeps the same id
// (SiteId). A database, or a write-ahead log beside it, of another site or installation is refused
// by every program that opens the site's tables, naming both, before anything is read into the site
// or written.
#pragma once
#include <cstdint>
#include <string>

// The registry key of the installation's sites (below HKLM) and the value that keeps a site's id.
inline constexpr const char* kSitesRegistryKey = "SOFTWARE\\Quorvex3";
inline constexpr const char* kSiteIdValue = "SiteId";
// The count of the site's opens that its database file holds (REG_DWORD), and the mark that the site
// has made its tables (REG_DWORD, not 0).
inline constexpr const char* kSiteOpensValue = "SiteOpens";
inline constexpr const char* kTablesMadeValue = "TablesMade";

// The id site's registry key keeps: 0 with it, 1 none (no key, or no value), -1 unreadable (*why).
int ReadSiteRegistryId(const std::string& site, std::string& id, std::string* why);

// The count of the site's opens its key keeps: 0 with it, 1 none, -1 unreadable.
int ReadSiteRegistryOpens(const std::string& site, int64_t& opens);

// Why the database of the current table folder (databaseFile) is not that of site `site`; with an
// empty site (a program that knows only the folder), not that of the site it names, whose registry
// key must keep its id and name the mail folder mailFolder, or, when it names none, of the site of
// this installation whose mail folder that is and whose key keeps an id (checked as that site's
// start checks it). A write-ahead log beside the file that holds another identity than the file, or
// that a later open of the site wrote (the file holds fewer opens than the site's key counts), is
// refused too. Each refusal says the way that loses nothing: the site's own database put back, the
// adoption of a renamed site's or a first-run backup's database (AdoptSiteDatabase, which adopting
// lets through), or a fresh site beside the old folder. Empty when the database may be used (also
// when it holds no identity yet while the site's key keeps none: a database of an older version).
// Reads only; call on a context that only reads.
std::string CheckSiteIdentity(const std::string& databaseFile, const std::string& site,
                              const std::string& mailFolder, bool adopting = false);

// Records the site's identity where it is missing: an id drawn and kept in the site's registry key
// first, then the name and id in the database of the current table folder. Call once the tables
// are open (after CheckSiteIdentity). 0, or -1 with why.
// Then the write-ahead log is folded into the file and the file's count of opens kept in the key.
int RecordSiteIdentity(const std::string& site, std::string* why);

// Takes the database of the current table folder as site `site`'s, whose key keeps an id: a database
// that holds the same id under another name (the site renamed: its key copied under the new name,
// the old key removed) takes the new name; one that holds no identity but its record of the tables
// the site made (a backup an older version took during the site's first run) takes the site's name
// and id. Anything else is refused and nothing written: another id, an old key still keeping the id,
// no record of the tables. Run after CheckSiteDatabase with adopting set, with the tables open.
// 0, or -1 with why.
int AdoptSiteDatabase(const std::string& site, std::string* why);
