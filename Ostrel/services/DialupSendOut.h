// DialupSendOut: the dial-up manager's thread that empties the upstream queue ("M_UpstreamQueue")
// to the provider's SMTP server (OutgoingSMTP:OutgoingSMTPPort) over one connection per dial-up
// session, with the retry limits, warning notices and failure notices of ordinary delivery. A job
// that fails for the time being stays taken until the next session, so every job is tried once per
// session; a recipient refused for the time being or a record that cannot be loaded does not hold
// the jobs behind it back. Only a broken connection ends the pass early.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Locks.h"
#include "SmartPointer.h"
#include "SocketObject.h"
#include "Ostrel/services/ServiceThread.h"

class MailSession;

class DialupSendOut : public ServiceThread {
 public:
  explicit DialupSendOut(VirtualAgent& site);
  ~DialupSendOut() override;

  // Upstream server (a blank host: none) and port.
  void SetUpstream(const char* host, uint16_t port);
  // Jobs waiting (0 on error).
  virtual int32_t PendingCount();
  // Jobs taken in an earlier session are waiting again.
  virtual int ResetInProgress();
  // One pass on one connection: 1 done or nothing to send, 0 not connected or server stopping.
  virtual int SendAll();
  // Stop request; ends a connection in progress and wakes every waiter of the done event.
  void Stop() override;
  // Ends the pass in progress (its connection shut down); the job in hand is left untried.
  virtual void EndPass();
  // Signalled after every pass (and at stop).
  AutoEvent& DoneEvent() { return m_done; }

 protected:
  void run() override;
  // The connection, greeting and HELO: 0, or a failure code (-1 without an upstream host or
  // connection).
  virtual int ConnectUpstream();
  // One transaction; true when the pass must stop.
  virtual bool SendOne(MailSession& job);
  virtual int Quit();

 private:
  void RetryOrFail(MailSession& job);
  void FailureStep(MailSession& job);
  void Finish(MailSession& job);

  std::mutex m_mutex;  // guards the upstream host and port and the socket pointer
  std::string m_host;
  uint16_t m_port = 25;
  SmartRef<SocketObject> m_socket;
  bool m_resetNext = false;
  std::atomic<bool> m_passEnded{false};
  AutoEvent m_done{false, false};
};
