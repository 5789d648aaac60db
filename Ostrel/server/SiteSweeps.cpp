// The sweeps of the server object: the steps of the start and of the scheduler that delete, purge,
// expire or set apart something of the site, listed in one table (VirtualAgent::Sweeps).
#include <string>
#include <vector>

#include "OrphanMessageFiles.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/server/VirtualAgentServices.h"
#include "SiteFolders.h"
#include "TraceLog.h"

const std::vector<VirtualAgent::Sweep>& VirtualAgent::Sweeps() {
  static const std::vector<Sweep> sweeps = {
      {"deleted message files", true, &VirtualAgent::RemoveDeletedMessageFiles},
      {"orphans taken back", true, &VirtualAgent::TakeBackHeldOrphans},
      {"archive against files", true, &VirtualAgent::CheckArchiveFiles},
      {"list members without a list", true, &VirtualAgent::RemoveListlessMembers},
      {"orphans and spares", true, &VirtualAgent::SetApartOrphans},
      {"expiry", false, &VirtualAgent::ExpireOldMail},
      {"account synchronisation", false, &VirtualAgent::TriggerAccountSync},
  };
  return sweeps;
}

std::vector<GenericDatabase*> VirtualAgent::MessageHolderTables() {
  Services& s = *m_services;
  return {&s.archive, &s.postOffice.Entries(), &s.outbound, &s.upstreamQueue, &s.virtualHosts->HeldMail(),
          &s.documents->Table()};
}

SiteClock& VirtualAgent::OwnClock() { return m_services->clock; }

void VirtualAgent::RemoveDeletedMessageFiles() {
  ::RemoveDeletedMessageFiles(SpoolFolder, m_services->deletionNotes, MessageHolderTables());
}

void VirtualAgent::TakeBackHeldOrphans() {
  // Files an earlier start set apart that records hold again (their database restored from a backup)
  // come back before the records are checked against their files. One that could not be taken back
  // is said; its records stay, as every record does.
  const std::string orphans = MailFolder + kOrphanFolder + "/";
  if (TakeBackHeldMessageFiles(SpoolFolder, orphans, MessageHolderTables()) < 0)
    TraceAndWarn(TRACE_ERROR, "Message files set apart in " + orphans +
                                  " could not all be looked at or taken back: move them into " + SpoolFolder +
                                  " with the site stopped");
}

void VirtualAgent::CheckArchiveFiles() { m_services->archive.CheckConsistency(); }

void VirtualAgent::RemoveListlessMembers() {
  // Member rows that no list has (an older version's deletion cut short) go before a new list could
  // be given their number.
  m_services->mailingLists->RemoveMembersWithoutList();
}

void VirtualAgent::SetApartOrphans() {
  // Files no record holds (a message half received, mail newer than a restored database) are set
  // apart, never deleted; no session runs yet, and a file being written would be kept.
  SetApartOrphanMessageFiles(SpoolFolder, MailFolder + kOrphanFolder + "/", MessageHolderTables());
}

void VirtualAgent::ExpireOldMail() { m_services->postOffice.ExpireMessages(); }

void VirtualAgent::TriggerAccountSync() { m_services->accountSync->Trigger(); }
