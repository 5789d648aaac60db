// RemoveOrphanMessageFiles: the sweep of message files that no record holds. A process killed in the
// middle of a received message, or just after a deletion was committed and before its file went,
// leaves such files in the SPOOL folder; the site start removes them.
#pragma once
#include <string>
#include <vector>

class GenericDatabase;

// Removes every file of `folder` named as a message file ("B" and 24 hex digits, ".EML") whose id is
// in no record of the holder tables (each with the columns MSGID1, MSGID2 and MSGID3) and that no
// MessageFile of this process is writing (MessageFileInUse). The number removed, or -1 when a table
// or the folder could not be read, or a holder table was made rather than opened at this start
// (GenericDatabase::MadeAtOpen): nothing is removed then.
int RemoveOrphanMessageFiles(const std::string& folder, const std::vector<GenericDatabase*>& holders);
