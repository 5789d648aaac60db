// Monitor mailslot channel: one-way datagram slots between the engine and an outside monitor.
//
// A slot is a Unix datagram socket at a file path under the runtime folder (QUORVEX_RUNTIME, by
// default /run/quorvex): the short slot name "A\B\C" lives at "<runtime>/mailslot/A/B/C". Each write
// delivers one whole message and each read takes one. The owner of a slot (`MailSlotServer`) holds
// a lock file beside the socket for the life of the slot, so a socket file left by a killed owner
// is recognised as stale and replaced, while a live owner's slot is refused. Paths longer than the
// 108 bytes of a socket address are bound and reached through descriptors.
//
// Each end is used by one thread; Close may come from another thread (the engine's stop) and
// then ends a read in progress at once.
#pragma once

#include <sys/un.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// No message waiting (`MailSlotServer::GetNextInfo`) and reads that wait without a time limit.
constexpr uint32_t kMailSlotNoMessage = 0xFFFFFFFFu;
constexpr uint32_t kMailSlotWaitForever = 0xFFFFFFFFu;

class MailSlotBase {
public:
  MailSlotBase();
  MailSlotBase(const MailSlotBase&) = delete;
  MailSlotBase& operator=(const MailSlotBase&) = delete;
  virtual ~MailSlotBase();

  // Closes the slot when one is held and empties the name.
  virtual void Close();
  // The socket descriptor, -1 when closed.
  virtual int Handle() const;
  // The errno value saved by the last failing call (0 at first).
  virtual uint32_t GetLastError() const;
  // The slot's full name: the socket path.
  virtual const char* GetName() const;
  // Saves the calling thread's errno and returns it.
  virtual uint32_t SaveLastError();

  // Builds the full name from a short name; false (errno set) for a name that cannot be a slot:
  // empty, holding '/' or a NUL, or with an empty, "." or ".." component.
  bool BuildName(const char* shortName);
  // The runtime folder in use: QUORVEX_RUNTIME or /run/quorvex.
  static std::string RuntimeFolder();

protected:
  // Address to connect to: the path itself when it fits the socket address, else a path through
  // an O_PATH descriptor of the socket file (returned in pathFd for the caller to close).
  bool MakeAddress(sockaddr_un& addr, int& pathFd);
  std::string FolderPath() const;
  std::string LeafName() const;

  // Holds the descriptor for one call: -1 (EBADF saved) when closed. A Close from another thread
  // meanwhile shuts the socket down at once and closes the descriptor when the call lets go, so
  // a descriptor number is never closed under a running call.
  class HandleUse {
  public:
    explicit HandleUse(MailSlotBase& slot);
    ~HandleUse();
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;
    int fd() const { return fd_; }

  private:
    MailSlotBase& slot_;
    int fd_;
  };

  std::mutex useLock_;  // guards users_, closeLater_ and the server's message queue
  int users_ = 0;
  int closeLater_ = -1;
  std::atomic<int> handle_{-1};
  std::string name_;
  uint32_t lastError_ = 0;
};

// A writer to a slot owned by another process.
class MailSlotClient : public MailSlotBase {
public:
  // Opens the existing slot for writing; 1 opened, 0 when it does not exist or cannot be opened.
  virtual int Open(const char* shortName);
  // Writes the whole message as one datagram without blocking; non-zero on success with *length
  // the bytes written; 0 on failure (the reader has gone or its queue is full).
  virtual int Write(const void* data, uint32_t* length);
};

// The reading owner of a slot.
class MailSlotServer : public MailSlotBase {
public:
  ~MailSlotServer() override;
  void Close() override;

  // Creates the slot; with adminsOnly the socket is 0600 (else 0660). The mode is set before the
  // socket becomes reachable under its name; when it cannot be set the creation fails. A name
  // owned by a live slot fails with EADDRINUSE. 1 created, 0 failed (error saved).
  virtual int Create(const char* shortName, bool adminsOnly);
  // Reads the next message; *length is the buffer size in and the message size out. Waits as the
  // read time-out says. Non-zero on success; 0 on failure (ETIMEDOUT when nothing arrived,
  // EMSGSIZE when the buffer is too small: the message then stays for the next read).
  virtual int Read(void* buffer, uint32_t* length);
  // Size of the next message (kMailSlotNoMessage when none) and the number waiting; non-zero on
  // success.
  virtual int GetNextInfo(uint32_t* nextSize, uint32_t* messageCount);
  // Number of messages waiting and the maximum message size (0: no limit); non-zero on success.
  virtual int GetInfo(uint32_t* messageCount, uint32_t* maxMessageSize);
  // Read time-out in milliseconds; kMailSlotWaitForever waits without limit (the initial state).
  virtual int SetReadTimeout(uint32_t milliseconds);
  // Reads and drops the waiting messages when the slot has a maximum message size (never here).
  virtual void DiscardAll();

private:
  // Moves the messages waiting on the socket into the queue; useLock_ held.
  void Collect(int fd);

  std::deque<std::vector<char>> waiting_;
  uint32_t readTimeout_ = kMailSlotWaitForever;
  int lockFd_ = -1;
  int dirFd_ = -1;
};
