// Stand-in background scanner: passes every held message at once (see OfflineMailProcessor.h).
#include "Ostrel/services/OfflineMailProcessor.h"

#include "MainMsgBase.h"
#include "SendToList.h"
#include "TraceLog.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "Ostrel/server/VirtualAgent.h"

int OfflineMailProcessor::Pass(const MessageId& id) {
  MainMsgBase& archive = Site().ArchiveTable();
  MainMsgItem item;
  item.SetId(id);
  if (archive.SetCheck('H', &item) != 0) return -1;
  if (Site().OutboundTable().SetMessageStatus(id, 0) < 0) return -1;
  if (archive.SetCheck('A', &item) != 0) return -1;
  Site().Sender().Wake();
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
  MainMsgBase& archive = Site().ArchiveTable();
  if (archive.ResetScanStates() < 0) return -1;
  for (char letter : {'B', 'C'}) {
    MainMsgItem item;
    // Each message taken is marked 'D'/'E' first, so a pass that fails cannot make the walk loop.
    const char taken = letter == 'B' ? 'D' : 'E';
    for (;;) {
      const int rc = archive.TakeByCheck(letter, taken, &item);
      if (rc == 1) break;
      if (rc != 0 || Pass(item.Id()) != 0) return -1;
    }
  }
  return 0;
}
