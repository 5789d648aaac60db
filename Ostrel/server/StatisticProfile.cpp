// Session counters and the statistics thread with its monitor mailslots (see StatisticProfile.h).
#include "Ostrel/server/StatisticProfile.h"

#include <algorithm>
#include <cstring>

#include "TraceLog.h"

const char kMonitorServerSlotPrefix[] = "Pemblor\\QuorvexMonitor\\Server\\";
const char kMonitorClientSlot[] = "Pemblor\\QuorvexMonitor\\Client";

namespace {

void PutLE32(uint8_t* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  out[0] = static_cast<uint8_t>(v);
  out[1] = static_cast<uint8_t>(v >> 8);
  out[2] = static_cast<uint8_t>(v >> 16);
  out[3] = static_cast<uint8_t>(v >> 24);
}

// The full name of a slot for the trace, also when the slot itself could not keep it.
std::string FullSlotName(const std::string& shortName) {
  MailSlotBase probe;
  return probe.BuildName(shortName.c_str()) ? std::string(probe.GetName()) : shortName;
}

}  // namespace

// ---- StatisticCounter ----

void StatisticCounter::Clear() {
  AutoLock hold(*this);
  m_total = 0;
  m_active = 0;
  std::fill(std::begin(m_hours), std::end(m_hours), 0);
}

void StatisticCounter::Enter(uint16_t hour) {
  AutoLock hold(*this);
  if (hour < 24) ++m_hours[hour];
  ++m_total;
  ++m_active;
}

void StatisticCounter::Leave() {
  AutoLock hold(*this);
  --m_active;
}

void StatisticCounter::ResetTotal() {
  AutoLock hold(*this);
  m_total = m_active;
}

int32_t StatisticCounter::TakeTotal() {
  AutoLock hold(*this);
  const int32_t total = m_total;
  ResetTotal();
  return total;
}

int32_t StatisticCounter::Total() {
  AutoLock hold(*this);
  return m_total;
}

int32_t StatisticCounter::Active() {
  AutoLock hold(*this);
  return m_active;
}

int32_t StatisticCounter::HourCount(unsigned hour) {
  AutoLock hold(*this);
  return hour < 24 ? m_hours[hour] : 0;
}

// ---- Names and records ----

std::string MonitorServerSlotName(const std::string& siteName) {
  std::string name = kMonitorServerSlotPrefix;
  for (char c : siteName) name.push_back(c == '.' ? '_' : c);
  return name;
}

std::vector<uint8_t> BuildMonitorHello(const SiteDigest& digest) {
  std::vector<uint8_t> record(kMonitorHelloSize, 0);
  std::memcpy(record.data(), digest.data(), digest.size());
  record[16] = kMonitorHelloType;
  return record;
}

std::vector<uint8_t> BuildMonitorCounters(const SiteDigest& digest, const int32_t totals[4]) {
  std::vector<uint8_t> record(kMonitorCountersSize, 0);
  std::memcpy(record.data(), digest.data(), digest.size());
  record[16] = kMonitorCountersType;
  for (int i = 0; i < 4; ++i) PutLE32(record.data() + 17 + 4 * i, totals[i]);
  return record;
}

// ---- StatisticProfile ----

StatisticProfile::StatisticProfile() { SetUncounted(); }

StatisticProfile::~StatisticProfile() { StatisticProfile::Stop(); }

void StatisticProfile::SetSiteDigest(const SiteDigest& digest) {
  std::lock_guard<std::mutex> guard(m_digestLock);
  m_digest = digest;
}

SiteDigest StatisticProfile::GetSiteDigest() const {
  std::lock_guard<std::mutex> guard(m_digestLock);
  return m_digest;
}

bool StatisticProfile::OpenClientSlot() {
  m_client.Close();
  return m_client.Open(kMonitorClientSlot) != 0;
}

bool StatisticProfile::OpenMailslots(const std::string& siteName) {
  const std::string serverName = MonitorServerSlotName(siteName);
  if (!m_server.Create(serverName.c_str(), true)) {
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot create mailslot server (%u)[%s]", m_server.GetLastError(),
             FullSlotName(serverName).c_str());
    return false;
  }
  // Only waiting messages are ever read, so a read never has to wait: nothing can hold the thread
  // (and so the stop that waits for it) in a read.
  m_server.SetReadTimeout(0);
  OpenClientSlot();  // the monitor may not be running
  SendHello();
  return true;
}

void StatisticProfile::SendHello() {
  if (!ClientSlotOpen()) return;
  const std::vector<uint8_t> record = BuildMonitorHello(GetSiteDigest());
  uint32_t length = static_cast<uint32_t>(record.size());
  if (!m_client.Write(record.data(), &length)) m_client.Close();
}

void StatisticProfile::SendCounters() {
  if (!ClientSlotOpen()) {
    for (StatisticCounter& counter : m_counters) counter.ResetTotal();
    return;
  }
  int32_t totals[CounterKinds];
  for (int i = 0; i < CounterKinds; ++i) totals[i] = m_counters[i].TakeTotal();
  const std::vector<uint8_t> record = BuildMonitorCounters(GetSiteDigest(), totals);
  uint32_t length = static_cast<uint32_t>(record.size());
  // A failed write leaves the slot closed until a request reopens it.
  if (!m_client.Write(record.data(), &length)) m_client.Close();
}

void StatisticProfile::ReadRequests() {
  uint32_t nextSize = 0, count = 0;
  if (!m_server.GetNextInfo(&nextSize, &count) || count == 0 || nextSize == kMailSlotNoMessage) return;
  // An empty message is read and dropped like any other, so it cannot hold up the requests behind it.
  std::vector<uint8_t> buffer(std::max<uint32_t>(nextSize, 1));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t length = static_cast<uint32_t>(buffer.size());
    if (!m_server.Read(buffer.data(), &length)) break;
    HandleRequest(buffer.data(), length);
  }
}

void StatisticProfile::HandleRequest(const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < kMonitorRequestMinSize) return;
  static const SiteDigest kEverySite{};
  const SiteDigest digest = GetSiteDigest();
  if (std::memcmp(data, digest.data(), digest.size()) != 0 &&
      std::memcmp(data, kEverySite.data(), kEverySite.size()) != 0)
    return;
  if (data[16] != kMonitorReopenCommand) return;
  if (!OpenClientSlot())
    TraceLog(TRACE_CORE, TRACE_ERROR, "Cannot create mailslot client (%u)", m_client.GetLastError());
}

void StatisticProfile::RefreshHour() {
  GetLocalTime(&m_hourTakenAt);
  m_hour.store(m_hourTakenAt.wHour, std::memory_order_release);
}

void StatisticProfile::run() {
  for (uint32_t pass = 0; !IsStopping(); ++pass) {
    if (pass % kHourRefreshPasses == 0) RefreshHour();
    ReadRequests();
    SendCounters();
    m_passCount.fetch_add(1, std::memory_order_acq_rel);
    m_wake.Wait(m_intervalMs.load(std::memory_order_acquire));
    // The auto-reset event is cleared by the wait that took it.
  }
}

void StatisticProfile::Stop() {
  std::lock_guard<std::mutex> guard(m_stopLock);
  ThreadObject::Stop();
  m_wake.Set();
  // The thread uses both slots: it has ended before either is closed.
  if (ThreadHandleRef handle = ThreadHandle(); handle && ThreadId() != CurrentThreadId()) handle->Wait(QV_INFINITE);
  m_server.Close();
  m_client.Close();
}
