// Session statistics and the monitor channel. StatisticCounter counts the sessions of one kind
// (total since the last record, running now, and per local hour); StatisticProfile owns the four
// counters of a site and the statistics thread that sends their totals to the outside monitor
// every 3 seconds and answers the monitor's requests. It owns both monitor mailslots:
//   server slot  "Pemblor\QuorvexMonitor\Server\<site name, '.' as '_'>"  (requests arrive here)
//   client slot  "Pemblor\QuorvexMonitor\Client"                           (records go there)
// Records, little-endian and unaligned:
//   MonitorRequest  (>= 17 bytes)  site digest (16; all zero = every site), command (1; 0 = reopen)
//   MonitorHello    (17 bytes)     site digest (16), type 0
//   MonitorCounters (33 bytes)     site digest (16), type 1, then four 32-bit totals: SMTP server,
//                                  outbound deliveries, POP3 server, POP3 robot sessions
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Locks.h"
#include "SystemTime.h"
#include "ThreadObject.h"
#include "platform/mailslot/MailSlot.h"

// One kind of session: all counts start at 0. Every operation runs under the counter's own lock.
class StatisticCounter : public MutexSync {
 public:
  StatisticCounter() = default;
  virtual ~StatisticCounter() = default;

  // Total, active and the 24 hour counts back to 0.
  virtual void Clear();
  // A session begins in the given local hour (0..23): +1 to that hour, the total and the active
  // count. An hour outside 0..23 counts in the total and the active count only.
  virtual void Enter(uint16_t hour);
  // A session ends: -1 from the active count.
  virtual void Leave();
  // The total restarts from the sessions still running.
  virtual void ResetTotal();

  // The total, then ResetTotal, in one hold of the lock.
  int32_t TakeTotal();
  int32_t Total();
  int32_t Active();
  int32_t HourCount(unsigned hour);

 private:
  int32_t m_total = 0;
  int32_t m_active = 0;
  int32_t m_hours[24] = {};
};

using SiteDigest = std::array<uint8_t, 16>;

constexpr size_t kMonitorRequestMinSize = 17;
constexpr size_t kMonitorHelloSize = 17;
constexpr size_t kMonitorCountersSize = 33;
constexpr uint8_t kMonitorReopenCommand = 0;
constexpr uint8_t kMonitorHelloType = 0;
constexpr uint8_t kMonitorCountersType = 1;
constexpr uint32_t kStatisticIntervalMs = 3000;
// The hour is taken again on the first pass and on every 25th after it (about every 75 s).
constexpr uint32_t kHourRefreshPasses = 25;

extern const char kMonitorServerSlotPrefix[];  // "Pemblor\QuorvexMonitor\Server\"
extern const char kMonitorClientSlot[];        // "Pemblor\QuorvexMonitor\Client"

// The server slot's short name of a site: the prefix and the site name with every '.' as '_'.
std::string MonitorServerSlotName(const std::string& siteName);
// The records as they travel.
std::vector<uint8_t> BuildMonitorHello(const SiteDigest& digest);
std::vector<uint8_t> BuildMonitorCounters(const SiteDigest& digest, const int32_t totals[4]);

// The statistics of one site. A member of the server object: it is not reference counted, and its
// destructor stops the thread and closes the slots. Sequence: OpenMailslots, Start (no group),
// SetSiteDigest once the listeners run, Stop at site stop.
class StatisticProfile : public ThreadObject {
 public:
  enum CounterKind { SMTPServer = 0, Delivery = 1, POP3Server = 2, POP3Robot = 3, CounterKinds = 4 };

  StatisticProfile();
  ~StatisticProfile() override;

  // The thread body: a record every interval until Stop.
  void run() override;
  // Sets the stop flag and the wake event, waits until the statistics thread has ended (unless
  // called on it), then closes the server slot and the client slot. The profile never belongs to
  // a thread group, so waiting here holds no group lock.
  void Stop() override;

  // Creates the site's server slot (administrators only), opens the monitor's client slot (the
  // monitor may not run: not an error) and sends the hello. false when the server slot cannot be
  // created (traced); the client slot is then left as it was.
  virtual bool OpenMailslots(const std::string& siteName);
  // Hands every waiting request on the server slot to HandleRequest.
  virtual void ReadRequests();
  // One counters record to the monitor; without a monitor only the totals restart.
  virtual void SendCounters();
  // The hello record, when the client slot is open.
  virtual void SendHello();
  // One request: command 0 addressed to this site or to every site reopens the client slot.
  virtual void HandleRequest(const uint8_t* data, uint32_t length);

  StatisticCounter& Counter(CounterKind kind) { return m_counters[kind]; }
  StatisticCounter& SMTPServerSessions() { return m_counters[SMTPServer]; }
  StatisticCounter& Deliveries() { return m_counters[Delivery]; }
  StatisticCounter& POP3ServerSessions() { return m_counters[POP3Server]; }
  StatisticCounter& POP3RobotSessions() { return m_counters[POP3Robot]; }

  // The local hour the sessions pass to StatisticCounter::Enter.
  uint16_t CurrentHour() const { return m_hour.load(std::memory_order_acquire); }
  // The site's NameHash, copied in when the listeners start.
  void SetSiteDigest(const SiteDigest& digest);
  SiteDigest GetSiteDigest() const;
  bool ClientSlotOpen() const { return m_client.Handle() >= 0; }
  bool ServerSlotOpen() const { return m_server.Handle() >= 0; }

  // Test and operator seams: the wait between passes (QV_INFINITE: a pass only when woken), an
  // early pass now, and the number of passes made so far.
  void SetInterval(uint32_t ms) { m_intervalMs.store(ms, std::memory_order_release); }
  void Wake() { m_wake.Set(); }
  uint32_t PassCount() const { return m_passCount.load(std::memory_order_acquire); }

 private:
  void RefreshHour();
  // Closes the client slot and opens it again; false (error kept in the slot) when it cannot.
  bool OpenClientSlot();

  AutoEvent m_wake;
  std::atomic<uint16_t> m_hour{0};
  SYSTEMTIME m_hourTakenAt{};  // statistics thread only
  mutable std::mutex m_digestLock;
  SiteDigest m_digest{};
  StatisticCounter m_counters[CounterKinds];
  MailSlotServer m_server;
  MailSlotClient m_client;
  std::atomic<uint32_t> m_intervalMs{kStatisticIntervalMs};
  std::atomic<uint32_t> m_passCount{0};
  std::mutex m_stopLock;  // one Stop at a time
};
