// Benchmark of a mailing-list distribution: a list of N members (10000 by default), one posting, the
// time until every copy is queued, and the longest time the database's write lock kept another
// writer waiting (a probe thread that makes one small write transaction after another, measuring
// each). Run once with the list's batches and once with one batch of every member, for comparison.
// Usage: list_distribution_bench [members] [batch]; prints one line per run.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "BenchArgs.h"
#include "DatabaseContext.h"
#include "EMailAddr.h"
#include "GenericDatabase.h"
#include "InstallationKeys.h"
#include "InstallationRoot.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MailingListTables.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "StoredCipher.h"
#include "Ostrel/server/VirtualAgent.h"
#include "Ostrel/services/MailingListManager.h"
#include "platform/registry/Registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock span to fractional milliseconds, so probe writes shorter than a
// millisecond still show up instead of rounding to 0.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A one-column table the probe writes to.
class ProbeTable : public GenericDatabase {
 public:
  ProbeTable() : GenericDatabase("BenchProbe") {}
  // The array is static, so the returned pointer stays valid after the call. The trailing entry
  // with a null name ends the field list.
  const DbFieldInfo* FieldList() override {
    static const DbFieldInfo fields[] = {{"N", 'N', 11, 0, 0}, {nullptr, 0, 0, 0, 0}};
    return fields;
  }
};

// One small write transaction: the time it took, in ms.
double ProbeWrite(ProbeTable& table, int32_t n) {
  // The clock starts before the transaction begins, so the time includes any wait for the write
  // lock held by the distribution. That wait is the figure the benchmark reports as the longest.
  const auto start = Clock::now();
  DatabaseTransaction tx;
  if (tx.Begun()) {
    BorrowedCursor cursor(&table, table.OpenHandle());
    // A row is appended only when AppendStart returns 0. The transaction is committed either way.
    if (cursor && cursor->AppendStart() == 0) {
      cursor->SetLong(0, n);
      cursor->Append();
    }
    tx.Commit();
  }
  return Ms(Clock::now() - start);
}

MessageId WritePosting(VirtualAgent& agent) {
  MessageId id;
  // The id is seeded from the agent's primary local address, or from 0 when it has none.
  id.Generate(agent.PrimaryLocalAddress().value_or(0));
  // FilePath returns an allocated string, which is freed right after the file is opened.
  char* path = id.FilePath();
  FILE* f = std::fopen(path, "wb");
  std::free(path);
  std::fputs("From: <poster@bench.test>\r\nTo: <news@bench.test>\r\nSubject: benchmark\r\n\r\n", f);
  for (int i = 0; i < 40; ++i) std::fputs("a line of the body that is about as long as mail lines are\r\n", f);
  std::fputs(".\r\n", f);
  std::fclose(f);
  SmartRef<MainMsgItem> item(new MainMsgItem());
  item->SetId(id);
  item->SetSender("poster", "bench.test");
  // The posting is entered in the archive table under the same id as its file.
  agent.ArchiveTable().AddMessage(item.Get());
  return id;
}

void Run(VirtualAgent& agent, ProbeTable& probe, int members, size_t batch) {
  MailingListManager& lists = agent.MailingLists();
  // The batch size is set anew on each run. The second run passes the member count, so all members
  // fall in one batch.
  lists.SetBatchSize(batch);
  SmartRef<MailSession> job(new MailSession());
  job->id = WritePosting(agent);
  job->sender.Set("poster", "bench.test");
  job->receiver.Set("news", "bench.test");
  job->headerFields = 0x10;

  std::atomic<bool> stop{false};
  double longest = 0;
  int probes = 0;
  std::thread prober([&] {
    // The 1 ms pause between writes keeps the probe from holding the lock itself most of the time.
    // Each loop both records the slowest write so far and counts the probe.
    while (!stop.load()) {
      longest = std::max(longest, ProbeWrite(probe, probes++));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Releases this thread's database context before the thread ends, as main does after both
    // runs.
    ReleaseDatabaseContext();
  });
  // Counted before and after, so the second run's figure excludes the copies queued by the first.
  // For example, after a first run of 10000 the second run subtracts those 10000.
  const int32_t before = agent.OutboundTable().CountMatching("SENDSTATUS>=0");
  const auto start = Clock::now();
  const int rc = lists.HandleListMail(*job);
  const double elapsed = Ms(Clock::now() - start);
  // The probe is stopped only after the timed call. The join makes longest and probes final before
  // they are printed.
  stop.store(true);
  prober.join();
  const int32_t queued = agent.OutboundTable().CountMatching("SENDSTATUS>=0") - before;
  std::printf("members %d, batch %zu: result %d, %d copies queued in %.0f ms, longest write-lock wait %.1f ms "
              "(%d probes)\n",
              members, batch, rc, queued, elapsed, longest, probes);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "list_distribution_bench [members] [batch]   (defaults 10000 and the list's batch)", 2);
  // Members are clamped to 1..10000000 (default 10000); the batch defaults to the list manager's
  // kDefaultBatch.
  const int members = int(args.Number(1, 10000, 1, 10000000));
  const size_t batch = size_t(args.Number(2, long(MailingListManager::kDefaultBatch), 1, 1000000));
  std::string root = (std::filesystem::temp_directory_path() / "listbench.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in root's own buffer, so root names the created folder afterwards.
  if (!mkdtemp(root.data())) return 1;
  SetInstallationRoot(root);
  ::setenv("QUORVEX_RUNTIME", (root + "/run").c_str(), 1);
  std::filesystem::create_directories(root + "/run");
  HKEY key = nullptr;
  if (RegCreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quorvex3\\vhBench", &key, true) != 0) return 1;
  const std::string mail = root + "/mail/";
  SetSiteFolders(mail.c_str());
  CreateServerFolders();
  GenericDatabase::SetTableFolder(DBFolder.c_str());
  // The length 11 is the 10 characters of the domain plus the terminating null, as mail.size() + 1
  // is below.
  RegSetValue(key, "DomainName", REG_SZ, "bench.test", 11);
  RegSetValue(key, "MAILPATH", REG_SZ, mail.c_str(), uint32_t(mail.size() + 1));
  InstallationKeys keys;
  if (LoadInstallationKeys(keys) != 0) return 1;
  StoredCipher::Init(keys.storedKeys);
  {
    // The agent lives in this block, so it is destroyed before the key is closed and the folder
    // removed.
    SmartRef<VirtualAgent> agent(new VirtualAgent());
    agent->SetSiteName("vhBench");
    if (agent->LoadSettings(key) != 0 || agent->OpenDatabase() != 0) {
      std::fprintf(stderr, "list_distribution_bench: the site could not be opened\n");
      return 1;
    }
    ProbeTable probe;
    probe.Create();
    probe.Open();
    SmartRef<MailingListItem> list(new MailingListItem());
    list->SetTitle("news");
    list->TITLE_FLAG = kListOpen;
    agent->MailingLists().AddList(list.Get());
    {
      DatabaseTransaction tx;  // the members in one go: setting up is not what is measured
      for (int i = 0; i < members; ++i) {
        const std::string user = "member" + std::to_string(i);
        agent->MailingLists().Subscribers().AddMember(list->TITLE_TOKE, EMailAddr(user.c_str(), "remote.test"));
      }
      tx.Commit();
    }
    Run(*agent, probe, members, batch);
    Run(*agent, probe, members, static_cast<size_t>(members));
    ReleaseDatabaseContext();
  }
  RegCloseKey(key);
  StoredCipher::Clear();
  std::filesystem::remove_all(root);
  return 0;
}
