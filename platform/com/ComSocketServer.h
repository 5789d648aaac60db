// ComSocketServer: serves a class table of our local object RPC on a local (Unix stream) socket,
// to several clients one after another and at once, with the frames of ComWire. Each accepted
// connection is one link with its own objects; its peer's credentials are checked before anything
// is read, and a refused peer is closed at once. A link's calls run in order on its own thread;
// its objects are released when the link ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/ComServer.h"

struct ComPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class ComSocketServer {
 public:
  // Whether the peer may use the server.
  using PeerCheck = std::function<bool(const ComPeer&)>;

  ComSocketServer(std::vector<ComClassEntry> classes, PeerCheck check);
  ~ComSocketServer();  // Stop
  ComSocketServer(const ComSocketServer&) = delete;
  ComSocketServer& operator=(const ComSocketServer&) = delete;

  // Creates the socket at path (a stale socket file left by an ended server is replaced; a
  // socket that still answers, or a file that is no socket, is refused with EADDRINUSE), gives it
  // the group (unless it is (gid_t)-1) and the mode, listens and starts accepting. 0 or an errno.
  int Start(const std::string& path, mode_t mode, gid_t group);
  // Stops accepting, ends every link (the calls in progress finish first, their objects are
  // released) and removes the socket file. Harmless when not started.
  void Stop();

  // Links refused by the peer check so far.
  unsigned RefusedCount() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Inside a call served by a ComSocketServer: the credentials of the link's peer (true), checked
// when it connected; false outside such a call.
bool ComCallerPeer(ComPeer* peer);

// Inside a call served by a ComSocketServer: puts the object on the caller's link and returns the
// handle that a ComType::Object out value carries (the link holds a reference of its own until the
// client releases it). 0 outside such a call or for a null object.
uint32_t ComExportObject(ComObject* object);
