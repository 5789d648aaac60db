// OfflineMailProcessor: the background scanner of messages held for scanning. Stand-in until the
// scanner and the content filter are built: it runs no thread and passes every held message at once,
// as the content filter's stand-in accepts every message, so held mail is delivered and never stays
// held for a scan that cannot run.
#pragma once
#include <functional>

#include "MessageId.h"

class MainMsgBase;
class SendToList;

class OfflineMailProcessor {
 public:
  OfflineMailProcessor() = default;
  virtual ~OfflineMailProcessor() = default;
  OfflineMailProcessor(const OfflineMailProcessor&) = delete;
  OfflineMailProcessor& operator=(const OfflineMailProcessor&) = delete;

  // The tables a pass changes and the sender's wake, given by the server object.
  void SetTables(MainMsgBase* archive, SendToList* jobs, std::function<void()> wakeSender);

  // Takes the messages held for scanning back from the archive (also those a stopped scan had taken)
  // and passes them. 0, or -1 when a table failed (the rest stays held for the next start).
  virtual int ReloadHeldMessages();
  virtual int Start() { return 0; }
  virtual void Wake() {}
  // Takes a stored message held for scanning (CHECK 'B' or 'C') and passes it.
  virtual void Enqueue(const MessageId& id, char check);

 private:
  // The passed scan: CHECK 'H', every job of the message released for delivery, CHECK 'A'.
  int Pass(const MessageId& id);

  MainMsgBase* m_archive = nullptr;
  SendToList* m_jobs = nullptr;
  std::function<void()> m_wakeSender;
};
