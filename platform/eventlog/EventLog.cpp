// Event-log handles over SyslogClient.
#include "platform/eventlog/EventLog.h"

#include <new>
#include <string>

#include "platform/eventlog/SyslogClient.h"

// The SyslogClient itself is the opaque handle, and null comes back for a null name or a failed
// allocation; the name is cut to 255 bytes and the socket connects on the first write.
void* EventLogOpen(const char* source) {
  if (source == nullptr) return nullptr;
  auto* client = new (std::nothrow) SyslogClient();
  if (client == nullptr) return nullptr;
  client->Open(std::string(source).substr(0, 255), SyslogClient::kFacilityMail);
  return client;
}

int EventLogWrite(void* handle, uint16_t type, uint32_t /*eventId*/, const char* text) {
  if (handle == nullptr || text == nullptr) return 0;
  // Only error and warning get their own severity; information and any other value, such as 8, are
  // sent as informational.
  int severity = type == EVENTLOG_TYPE_ERROR     ? SyslogClient::kSeverityError
                 : type == EVENTLOG_TYPE_WARNING ? SyslogClient::kSeverityWarning
                                                 : SyslogClient::kSeverityInfo;
  return static_cast<SyslogClient*>(handle)->Write(severity, text) ? 1 : 0;
}

int EventLogClose(void* handle) {
  if (handle == nullptr) return 0;
  delete static_cast<SyslogClient*>(handle);
  return 1;
}
