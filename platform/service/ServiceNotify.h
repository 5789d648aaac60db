// ServiceNotify: the service manager's side of a service's life, as systemd offers it: whether the
// program was started by the service manager (NOTIFY_SOCKET is set) and the state reports
// ("READY=1", "STOPPING=1"), each sent as one datagram to NOTIFY_SOCKET. No library is needed.
#pragma once

#include <string>

// Whether the service manager started the program (NOTIFY_SOCKET is set and not empty).
bool StartedByServiceManager();

// Sends one state report ("READY=1", "STOPPING=1", "STATUS=...") to NOTIFY_SOCKET: a path, or an
// abstract socket name after '@'. 1 sent, 0 no NOTIFY_SOCKET (nothing to do), -1 it could not be sent.
int NotifyServiceManager(const std::string& state);
