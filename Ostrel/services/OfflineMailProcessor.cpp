#include "Ostrel/services/OfflineMailProcessor.h"

#include "MainMsgBase.h"
#include "SendToList.h"
#include "TraceLog.h"

void OfflineMailProcessor::SetTables(MainMsgBase* archive, SendToList* jobs, std::function<void()> wakeSender) {
  m_archive = archive;
  m_jobs = jobs;
  m_wakeSender = std::move(wakeSender);
}

int OfflineMailProcessor::Pass(const MessageId& id) {
  if (!m_archive || !m_jobs) return -1;
  MainMsgItem item;
  item.SetId(id);
  if (m_archive->SetCheck('H', &item) != 0) return -1;
  if (m_jobs->SetMessageStatus(id, 0) < 0) return -1;
  if (m_archive->SetCheck('A', &item) != 0) return -1;
  if (m_wakeSender) m_wakeSender();
  return 0;
}

void OfflineMailProcessor::Enqueue(const MessageId& id, char check) {
  if (check != 'B' && check != 'C') return;
  if (Pass(id) != 0) {
    char text[32];
    TraceLog(TRACE_CORE, TRACE_WARNING, "Held message <%s> stays held until the next start", id.Format(text));
  }
}

int OfflineMailProcessor::ReloadHeldMessages() {
  if (!m_archive) return -1;
  if (m_archive->ResetScanStates() < 0) return -1;
  for (char letter : {'B', 'C'}) {
    MainMsgItem item;
    // Each message taken is marked 'D'/'E' first, so a pass that fails cannot make the walk loop.
    const char taken = letter == 'B' ? 'D' : 'E';
    for (;;) {
      const int rc = m_archive->TakeByCheck(letter, taken, &item);
      if (rc == 1) break;
      if (rc != 0 || Pass(item.Id()) != 0) return -1;
    }
  }
  return 0;
}
