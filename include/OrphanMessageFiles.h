// The start's care of message files and records that have lost each other. A process killed in the
// middle of a received message, or just after a deletion was committed and before its file went,
// leaves files that no record holds in the SPOOL folder; so does a database restored from a backup
// older than some of the mail. A file whose message a committed change deleted (DeletionNotes) is
// removed; no other such file is ever deleted: the start sets it apart in a folder of its own below
// the mail folder (kOrphanFolder), where the operator can put it back (qmaildrop) or remove it; and a
// file set apart there that a record holds again (the database it belongs to was restored) comes back
// into the SPOOL folder at the next start, before the records are checked against their files.
#pragma once
#include <string>
#include <vector>

class DeletionNotes;
class GenericDatabase;

// The folder of the files set apart, below the mail folder.
constexpr const char* kOrphanFolder = "ORPHANS";

// Moves every file of `spool` named as a message file ("B" and 24 hex digits, ".EML") whose id is in
// no record of the holder tables (each with the columns MSGID1, MSGID2 and MSGID3) and that no
// MessageFile of this process is writing (MessageFileInUse) into the folder `orphans` (made when
// needed), under its own name; a file whose name `orphans` holds already stays where it is. A spare
// never written (SpareMessageFiles::IsUnwrittenSpare), which holds nothing, is removed instead. Says how
// many and where in the trace and the system log. The number moved, or -1 when a table or a folder
// could not be read or made, or a holder table was made rather than opened at this start
// (GenericDatabase::MadeAtOpen): nothing is moved then.
int SetApartOrphanMessageFiles(const std::string& spool, const std::string& orphans,
                               const std::vector<GenericDatabase*>& holders);

// Moves back into `spool` every message file of `orphans` whose id a record of the holder tables
// holds, unless `spool` has a file of that name. The number moved back (said in the trace and the
// system log), 0 when `orphans` does not exist, or -1 when a table or a folder could not be read or a
// file that a record holds could not be moved back (each said): the records may then name files that
// are set apart, and must not be taken for those of lost mail.
int TakeBackHeldMessageFiles(const std::string& spool, const std::string& orphans,
                             const std::vector<GenericDatabase*>& holders);

// Removes from `spool` the file of every message a committed change deleted (a note of `notes`)
// whose id no record of the holder tables holds, and drops those notes (and the notes of ids a
// record holds again, whose files stay). Says how many in the trace. The number removed, or -1 when
// a table could not be read or a file could not be removed (its note stays).
int RemoveDeletedMessageFiles(const std::string& spool, DeletionNotes& notes,
                              const std::vector<GenericDatabase*>& holders);
