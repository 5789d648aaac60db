// ServiceEvents: the loader's event-log entries (source "Quorvex", one text each): information
// entries with id 0x40000001 and error entries with id 0xC0000003, written to syslog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace pindrel {

enum class EventKind { Information, Error };

// Opens the source, writes the entry and closes the source again.
void LogEvent(EventKind kind, const std::string& text);
// An error entry with the text of an error number: an errno value's text, else "Error 0x%08X".
void LogSystemError(int32_t code);
std::string SystemErrorText(int32_t code);

// Tests: entries go to the hook instead of syslog while it is set (empty: back to syslog).
void SetEventHook(std::function<void(EventKind, const std::string&)> hook);

}  // namespace pindrel
