// StandInWarnings: the warnings the site start logs (trace log and syslog) for settings that ask for
// work a stand-in service cannot do. None at present: every service that settings ask work of is
// built. A new stand-in adds its lines here, and the service built for real takes them away again.
#pragma once
#include <string>
#include <vector>

class SMTPClassTable;
struct VirtualAgentParameters;

// One line per setting that asks for work of a stand-in, in a fixed order; none when nothing does.
std::vector<std::string> StandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& classes);
// Logs each line as a warning to the trace log and the event log.
void LogStandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& classes);
