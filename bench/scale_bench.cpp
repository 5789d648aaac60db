// Benchmark of the store's costs as the queue and a mailbox grow: for each size (1 000 and 100 000 by
// default) a fresh site gets that many pending jobs waiting for a later try (as for a remote host that
// refuses) and a mailbox of that many messages; then it times, per operation, a durable store of a
// 5 KB message, a due job taken and finished, a job taken by a flush (every pending job a candidate,
// given back), the next due time (the sender's wait), a mailbox
// listing read whole (entries only; the former listing with one archive read per message beside it),
// a STAT's sum over the stored sizes, a RETR's copy of one message, the quota check of a limited
// mailbox and a delivery into it. Then a POP3 login as the session makes it (the listing the mailbox
// table keeps, and STAT from its totals): with the mailbox unchanged, with a RETR of one message,
// after one new message arrived (the listing is extended by the new entry), and after one message
// was deleted (the kept listing less that entry); the arrival is not timed, the deletion has a line
// of its own. The last lines give the ratio of the large to the small size (flat costs stay near 1).
// Usage: scale_bench [small] [large] [samples]; run by hand.
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "MailBox.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "POBox.h"
#include "POP3MsgList.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "StoreTime.h"
#include "StoredCipher.h"
#include "UserBase.h"
#include "Ostrel/server/POP3MessageCopy.h"
#include "Ostrel/server/POP3SessionListing.h"

namespace {

using Clock = std::chrono::steady_clock;

StoreTime Now() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return SystemTimeToStoreTime(t);
}

// Milliseconds per call of fn, over n calls.
double PerCall(int n, const std::function<void(int)>& fn) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn(i);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

MessageId WriteFile(uint32_t seed, int bytes) {
  MessageId id;
  id.Generate(seed);
  char* p = id.FilePath();
  FILE* f = std::fopen(p, "wb");
  std::free(p);
  if (!f) return id;
  std::fputs("Subject: scale\r\n\r\n", f);
  for (int i = 0; i < bytes / 80; ++i) std::fputs(std::string(78, 'x').append("\r\n").c_str(), f);
  std::fclose(f);
  return id;
}

struct Result {
  double store, deliver, flushTake, nextDue, login, loginWithSenders, stat, retr, quota, mailboxAdd;
  double keptLogin, keptLoginRetr, loginAfterArrival, loginAfterDeletion, deletion;
};

Result Measure(int size, int samples) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "scalebench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a folder in %s\n", tmpl.c_str());
    std::exit(1);
  }
  SetSiteFolders(tmpl.c_str());
  CreateServerFolders();
  GenericDatabase::SetTableFolder(DBFolder.c_str());

  MainMsgBase archive;
  SendToList jobs;
  POBox po;
  for (GenericDatabase* t : std::initializer_list<GenericDatabase*>{&archive, &jobs})
    if (t->Open() != 0 && (t->Create() != 0 || t->Open() != 0)) {
      std::fprintf(stderr, "cannot open the tables in %s\n", tmpl.c_str());
      std::exit(1);
    }
  if (po.Open() != 0) {
    std::fprintf(stderr, "cannot open the post office in %s\n", tmpl.c_str());
    std::exit(1);
  }
  po.SetArchive(&archive);
  POBoxLinks links;
  links.pop3FileSize = POP3FileSize;
  po.SetLinks(links);
  MainMsgService store(archive, jobs);
  store.SetPostOffice(&po);
  for (const char* name : {"big", "limited"}) {
    SmartRef<UserItem> user(new UserItem());
    user->user = strdup(name);
    user->password = strdup("pw");
    user->maxSize = std::strcmp(name, "limited") == 0 ? 2000000000 : -1;
    if (po.AddAccount(user.Get()) != 0) {
      std::fprintf(stderr, "cannot add the account %s\n", name);
      std::exit(1);
    }
  }
  int32_t big = 0, limited = 0;
  po.ResolveUser("big", &big, nullptr);
  po.ResolveUser("limited", &limited, nullptr);

  // The queue and the mailboxes, filled in one transaction (small files: their contents do not
  // matter to the operations timed here).
  {
    std::fprintf(stderr, "filling %d jobs and %d mailbox entries...\n", size, size);
    DatabaseTransaction tx;
    const StoreTime later = Now() + 3600;
    EMailAddr from, to;
    from.Set("alice", "example.org");
    to.Set("bob", "refusing.example");
    for (int i = 0; i < size; ++i) {
      const MessageId id = WriteFile(0x0A000000u + uint32_t(i), 160);
      SmartRef<MainMsgItem> item(new MainMsgItem());
      item->SetId(id);
      item->REFCOUNTER = 3;
      item->SetSender("alice", "example.org");
      item->SetCheck('A');
      const int rc[] = {archive.AddMessage(item.Get()),
                        jobs.AddJob(id, SendToList::kPending, from, to, later, 0, nullptr, 4),
                        po.Entries().AddEntry(big, id, 5400, 0, POP3FileSize(id)),
                        po.Entries().AddEntry(limited, id, 5400, 0, POP3FileSize(id))};
      for (int step = 0; step < 4; ++step)
        if (rc[step] != 0) {
          std::fprintf(stderr, "fill step %d of record %d failed (%d)\n", step, i, rc[step]);
          std::exit(1);
        }
    }
    if (tx.Commit() != 0) {
      std::fprintf(stderr, "the fill could not be committed\n");
      std::exit(1);
    }
  }

  Result r{};
  r.store = PerCall(samples, [&](int i) {
    const MessageId id = WriteFile(0x0B000000u + uint32_t(i), 5000);
    MailEnvelope env;
    env.sender.Set("alice", "example.org");
    env.AddRecipient("carol", "local.example");
    env.CreateMessageFile(id);
    if (store.StoreReceivedMessage(0, 1, env, 'A') != 0) std::exit(2);
  });
  // The stored messages' jobs are due now: each is taken and finished as a delivery would.
  r.deliver = PerCall(samples, [&](int) {
    SmartRef<MailSession> job(new MailSession());
    if (store.TakeNextDueJob(*job) != 0 || store.FinishJob(*job) != 0) std::exit(3);
  });
  // A flush takes every pending job as if due, in the take's order: the whole queue is a candidate.
  r.flushTake = PerCall(samples, [&](int) {
    SmartRef<MailSession> job(new MailSession());
    if (store.TakeNextJob(*job) != 0 || store.RescheduleJob(*job) != 0) std::exit(3);
  });
  // The sender's wait reads the earliest pending job's time.
  r.nextDue = PerCall(samples, [&](int) {
    SYSTEMTIME due;
    if (store.NextDueTime(&due) != 0) std::exit(4);
  });
  r.login = PerCall(std::max(1, samples / 40), [&](int) {
    POP3MsgList list;
    if (po.ListEntries("big", list) != 0 || list.Count() != size_t(size)) std::exit(5);
  });
  r.loginWithSenders = PerCall(std::max(1, samples / 100), [&](int) {
    POP3MsgList list;
    if (po.ListMessages("big", list) != 0) std::exit(6);
  });
  // What a STAT adds to the login: the sum over the sizes kept with the entries (the lead lines'
  // length is a constant per message).
  POP3MsgList listed;
  r.stat = PerCall(std::max(1, samples / 40), [&](int) {
    if (po.ListEntries("big", listed) != 0) std::exit(8);
    uint64_t total = 0;
    for (size_t i = 0; i < listed.Count(); ++i) {
      if (listed[i].pop3Size < 0) std::exit(9);
      total += uint64_t(listed[i].pop3Size) + 36;
    }
    if (total == 0) std::exit(9);
  });
  // A RETR's copy of one message of the mailbox (its file found in the SPOOL folder among all).
  auto copyMessage = [](const MessageId& id, int failure) {
    char* path = id.FilePath();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    std::free(path);
    if (fd < 0) std::exit(failure);
    POP3SizeCounter counter;
    int error = 0;
    if (CopyPOP3Message(fd, "X-UIDL: 000000000000000000000000\r\n", kPOP3AllLines, counter, &error) != kPOP3CopyDone)
      std::exit(failure);
    ::close(fd);
  };
  r.retr = PerCall(samples, [&](int i) { copyMessage(listed[size_t(i * 7919) % listed.Count()].id, 10); });
  r.quota = PerCall(std::max(1, samples / 40), [&](int) {
    int64_t space = 0;
    if (po.GetMailboxSpace("limited", nullptr, &space, nullptr) != 0) std::exit(7);
  });
  // A delivery into the limited mailbox: its quota check and the entry with its usage, committed.
  r.mailboxAdd = PerCall(samples, [&](int i) {
    if (po.DeliverToMailbox("limited", listed[size_t(i) % listed.Count()].id, 5400, 0, false, nullptr) != 0) std::exit(11);
  });

  // A POP3 login as the session makes it: the kept listing, and STAT's count and sum over it (the
  // lead lines: X-UIDL always, and no entry here is addressed with a To: line).
  POP3SessionListing view;
  auto loginAndStat = [&] {
    std::shared_ptr<const MailBoxListing> kept;
    if (po.ListKept("big", kept) != 0) std::exit(12);
    view.Open(kept);
    if (!view.Uncounted().empty() || view.LiveCountedAddressed() != 0) std::exit(12);
    if (view.LiveCountedSum() + view.LiveCounted() * 34 == 0) std::exit(12);
  };
  auto retrOne = [&](int i) { copyMessage(view.Entry(size_t(i * 7919) % view.Count()).id, 13); };
  loginAndStat();  // the first login after the start reads the listing whole
  r.keptLogin = PerCall(samples, [&](int) { loginAndStat(); });
  r.keptLoginRetr = PerCall(samples, [&](int i) {
    loginAndStat();
    retrOne(i);
  });
  // Only the login after each change is timed.
  auto timedAfter = [&](int n, const std::function<void(int)>& change) {
    double total = 0;
    for (int i = 0; i < n; ++i) {
      change(i);
      const auto start = Clock::now();
      loginAndStat();
      total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    return total / n;
  };
  r.loginAfterArrival = timedAfter(std::max(1, samples / 4), [&](int i) {
    const MessageId id = WriteFile(0x0C000000u + uint32_t(i), 5000);
    if (po.DeliverToMailbox("big", id, 5000, 0, false, nullptr) != 0) std::exit(14);
  });
  double deleting = 0;
  const int deletions = std::max(1, samples / 40);
  r.loginAfterDeletion = timedAfter(deletions, [&](int i) {
    const auto start = Clock::now();
    if (po.RemoveMessageById(big, view.Entry(size_t(i)).id) != 0) std::exit(15);
    deleting += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  });
  r.deletion = deleting / deletions;
  const MailBox::ListingCounts counts = po.Entries().KeptListingCounts();
  std::fprintf(stderr,
               "%d: kept listings given unchanged %llu, extended %llu, read whole %llu; "
               "kept after a deletion %llu\n",
               size, (unsigned long long)counts.same, (unsigned long long)counts.extended,
               (unsigned long long)counts.read, (unsigned long long)counts.derived);

  ReleaseDatabaseContext();
  std::filesystem::remove_all(tmpl);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "scale_bench [small] [large] [samples]   (defaults 1000 100000 200)", 3);
  const int small = int(args.Number(1, 1000, 1, 10000000));
  const int large = int(args.Number(2, 100000, 1, 10000000));
  const int samples = int(args.Number(3, 200, 1, 1000000));
  uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize];
  for (int k = 0; k < StoredCipher::ContextCount; ++k)
    for (size_t i = 0; i < StoredCipher::KeySize; ++i) keys[k][i] = uint8_t(7 * k + i);
  StoredCipher::Init(keys);

  const Result a = Measure(small, samples);
  const Result b = Measure(large, samples);
  std::printf("%-44s %12s %12s %8s\n", "ms per operation", std::to_string(small).c_str(),
              std::to_string(large).c_str(), "ratio");
  auto row = [](const char* name, double x, double y) { std::printf("%-44s %12.3f %12.3f %8.2f\n", name, x, y, y / x); };
  row("store (5 KB, synced, 1 recipient)", a.store, b.store);
  row("due job taken and finished", a.deliver, b.deliver);
  row("job taken by a flush (the whole queue due)", a.flushTake, b.flushTake);
  row("next due time (the sender's wait)", a.nextDue, b.nextDue);
  row("POP3 login listing (entries)", a.login, b.login);
  row("listing with every sender read", a.loginWithSenders, b.loginWithSenders);
  row("POP3 login listing + STAT sum", a.stat, b.stat);
  row("POP3 RETR copy of one message", a.retr, b.retr);
  row("quota check of a limited mailbox", a.quota, b.quota);
  row("delivery into the limited mailbox", a.mailboxAdd, b.mailboxAdd);
  row("POP3 login + STAT (kept listing)", a.keptLogin, b.keptLogin);
  row("POP3 login + STAT + RETR of one message", a.keptLoginRetr, b.keptLoginRetr);
  row("POP3 login + STAT after one arrival", a.loginAfterArrival, b.loginAfterArrival);
  row("POP3 login + STAT after one deletion", a.loginAfterDeletion, b.loginAfterDeletion);
  row("deletion of one message (committed)", a.deletion, b.deletion);
  return 0;
}
