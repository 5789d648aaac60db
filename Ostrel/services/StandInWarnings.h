// StandInWarnings: the warnings the site start logs (trace log and syslog) for settings that ask for
// work a stand-in service cannot do: dial-up mode, whose upstream queue is never sent. Each warning is keyed on its stand-in
// (the class's `kStandIn` member), so a service built for real takes its warnings away with it.
#pragma once
#include <string>
#include <vector>

class SMTPClassTable;
struct VirtualAgentParameters;

// One line per setting that asks for work of a stand-in, in a fixed order; none when nothing does.
std::vector<std::string> StandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& classes);
// Logs each line as a warning to the trace log and the event log.
void LogStandInWarnings(const VirtualAgentParameters& settings, const SMTPClassTable& classes);
