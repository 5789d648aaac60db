// SiteServer: the one site an engine process runs. Holds the site's key name and registry path, runs
// the site start (server object, trace log, configuration, tables, services) and the stop, and reads
// and saves the site's configuration in its registry key. The folders live in SiteFolders.h.
//
// Registry layout: HKLM "SOFTWARE\Quorvex3" holds "VER" and one subkey per site; a site key holds
// "DomainName", "MailPath", "Addresses", "Boot" (written by the loader), "Running", "NameHash",
// "EXECPATH", "DatabaseVersionInRegistry", "TablesMade", the 50 settings and the four IP lists.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SiteDatabaseCheck.h"
#include "SiteFolders.h"
#include "SiteIdentity.h"
#include "SmartPointer.h"
#include "platform/registry/Registry.h"

class VirtualAgent;

// Root key of every site, below HKEY_LOCAL_MACHINE.
constexpr const char* kSoftwareKey = kSitesRegistryKey;
// "DatabaseVersionInRegistry", written at every start.
constexpr uint32_t kDatabaseVersionInRegistry = 0x303;
// Longest key path ("SOFTWARE\Quorvex3\" and the site name) and longest site folder path.
constexpr size_t kMaxSitePath = 259;

// The site's key name as given to RunSite, and its key path below HKEY_LOCAL_MACHINE. Set once by
// RunSite before any thread of the site starts; read-only afterwards.
extern std::string SiteName;
extern std::string SiteKeyPath;

// A site name must be a plain key name: 1 to 241 printable ASCII characters, no '\' or '/', and
// not "." or "..". The name becomes a registry path, a folder and a mailslot name.
bool IsValidSiteName(const char* name);

// Starts the site named name: 0 when it runs, a positive mask of the listeners it runs without
// (MissingListenerBit, SiteController.h) when some could not start, -1 when it was refused or its
// start failed (then ServerStopping and ServerHalted are set, and every thread the start had begun is
// stopped). One site per process: a second call answers -1.
int RunSite(const char* name);
// The start sequence behind RunSite; its results. The site key is read, the database checked
// (CheckSiteDatabase: a lost or damaged database, one held by another program or that cannot be
// written, a table whose fields are not the program's) and every table opened before anything of the
// site is written: a refused start leaves the key, the files, the folders and the database's journal
// mode as they were, and writes no trace log.
int StartSiteServer();
// Records why the start in progress fails, for RunSite's message on the error output and in the
// system log (the first reason recorded wins).
void ReportStartFailure(const std::string& reason);
// Stops the site's threads, logs "Terminating" and cancels DNS queries in progress. Only the first
// call after a start does this; later ones and calls without a running site do nothing.
void StopSiteServer();

// Reads the site key into the folders, checks and opens the database (the server object's tables),
// then reads the settings into the server object; 0 or -1 (missing key, folder that cannot be made,
// mail folder path too long, site already running, a database refused by CheckSiteDatabase or a
// table that cannot be opened: all before anything is written). It takes the site's run lock, a lock
// file in the mail folder held until StopSiteServer, so that no second engine runs the site (or
// another site with the same mail folder).
int LoadSiteConfiguration();
// Writes "DatabaseVersionInRegistry", the settings, the IP lists and the list files back: 0, or the
// first registry error (a positive code) or -1 when something else could not be written. The site
// start calls it; an administration change saves only what it changes (WithSiteKey).
int SaveSiteConfiguration();
// Runs save with the site's key open for writing (made administrators-only when missing): save's
// result, or the registry error of opening the key (traced; -1 when no site is set). The
// administration changes save through it (VirtualAgent::Change...).
int WithSiteKey(const std::function<int(HKEY siteKey)>& save);
// Writes "VER" = 300 into "SOFTWARE\Quorvex3"; 0 or the registry error.
long WriteRegistryVersion();

// What the site's key says of its database (SiteDatabaseCheck.h): once a site has made its tables
// (its key holds "TablesMade", other than a number 0), a database file (in GenericDatabase::TableFolder) that is missing,
// empty, not a database, or without the site's account and mailbox tables is an error, never the
// start of a new empty database; before, the database and its tables are made.
SiteDatabaseUse SiteDatabaseUseOf(const std::string& siteName);
// CheckSiteDatabase of the site's database alone (no table beyond its account and mailbox tables):
// the reason, with what to do; empty when the tables may be opened, or made for a new site.
std::string LostSiteDatabase(const std::string& siteName);
// Marks in the site's key that the site has made its tables (once).
void MarkSiteTablesMade(const std::string& siteName);

// The mail folder used when the site key has none: the installation root and the site name.
std::string DefaultMailFolder(const std::string& siteName);

// The one server object of the process; empty until RunSite creates it. Only the site start and the
// process's end touch it: everything else is handed its site, or asks SiteAgent().
extern SmartRef<VirtualAgent> GlobalVirtualAgent;

// The server object once RunSite has made it (GlobalVirtualAgent, read safely while a start on
// another thread sets it); empty before.
SmartRef<VirtualAgent> SiteAgent();

// Whether RunSite has made the server object, and whether the site runs now.
bool SiteCreated();
bool SiteRunning();

// Tests: forgets the site of the process (the server object must have been stopped and released).
void ResetSiteStateForTest();
