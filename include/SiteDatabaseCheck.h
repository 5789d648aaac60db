// SiteDatabaseCheck: the one check of a site's database that every program runs before it opens (or
// makes) a table of the site: the site start, `qsite add-mailbox` and `qmaildrop`. It reads only
// (ReadingDatabaseScope: no file made, no journal mode changed, no write-ahead log folded into the
// file) and tells a lost or damaged database from one that another program holds or that lies in a
// place the site cannot write, so that a restore is advised only for a file that needs one.
#pragma once
#include <string>
#include <vector>

class GenericDatabase;

// What the program that opens a site's database knows of the site.
struct SiteDatabaseUse {
  enum Kind {
    kNewSite,     // the site has not made its tables: a database or a table that is not there is made
    kMadeSite,    // the site has made its tables: its database and its core tables must be there (the
                  // other tables are made when they are not there)
    kFolderOnly,  // only the folder is known, so a new site cannot be told from a lost database:
                  // nothing is made, and the database and every table of the list must be there
  };
  Kind kind = kNewSite;
  // kMadeSite: the site's name, and how to start it anew with empty tables should the operator
  // choose that (said after the advice to restore a lost file).
  std::string site;
  std::string startAnew;
  // The site whose database this must be, whatever kind (SiteIdentity); empty when only the folder
  // is known: the database must then be that of the site it names, whose mail folder is this one.
  std::string siteName;
  // The database is to be taken as the site's (AdoptSiteDatabase): one whose identity is that of the
  // site renamed, or that holds none, is let through.
  bool adopting = false;
};

// Checks the database of GenericDatabase::TableFolder() for a program about to open the tables of the
// list (making those that are not there, as use allows): the folder and the file there and usable
// (not held by another program, readable and writable), the site's core tables (accounts and mailbox
// entries) there when use requires them, every table of the list either not there or holding the
// program's fields (GenericDatabase::Probe), the file passing SQLite's quick check, and, for a site that
// has made its tables (kMadeSite, kFolderOnly), its message folder (SpoolFolder, when the site's folders
// are those of the table folder) there: none is made in place of a lost one. A table the site has
// recorded as made (SiteRecord) that is gone is refused, whatever the kind, and so is a database, or
// a write-ahead log beside it, of another site or installation (CheckSiteIdentity). Empty when
// the program may go on; otherwise why not, in one line that names the file or table and says what
// to do.
std::string CheckSiteDatabase(const std::vector<GenericDatabase*>& tables, const SiteDatabaseUse& use);

// Why a database file that a table-kit call failed on (kitCode, a negative code of the kit) cannot be
// used when the file itself is not at fault: another program holds it locked (the processes that
// have it open are named), or the file or its folder cannot be read and written (permissions, an
// immutable folder, a read-only mount). Empty when neither is the case.
std::string DatabaseFileTrouble(const std::string& databaseFile, int kitCode);

// Why the calling thread's last change of the database that holds the table path failed, for a
// program to say: DatabaseFileTrouble of the table kit's code when that names the cause, else what the
// kit said.
std::string LastChangeTrouble(const std::string& tablePath);
