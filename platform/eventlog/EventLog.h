// The event-log calls in the shape the account helper's event-log exports have (open a source,
// write an event of a type with an id and one text, close), over SyslogClient. Event types: 1 error,
// 2 warning, 4 information. The event id is not part of a syslog message and is not sent.
#pragma once
#include <cstdint>

enum : uint16_t {
  EVENTLOG_TYPE_ERROR = 1,
  EVENTLOG_TYPE_WARNING = 2,
  EVENTLOG_TYPE_INFORMATION = 4,
};

// A handle for the source (facility mail); null only for a null name.
void* EventLogOpen(const char* source);
// Non-zero when the event was handed to the syslog socket.
int EventLogWrite(void* handle, uint16_t type, uint32_t eventId, const char* text);
// Frees the handle; non-zero on success.
int EventLogClose(void* handle);
