// Benchmark of the message store: messages of three recipients stored by several threads at once
// (each store durable: its file synced, its records committed in a group commit that syncs the
// SPOOL folder once), then every job taken and finished until the archive is empty (a take alone
// commits without a sync of the WAL; the endings are synced). Usage:
// store_bench [messages] [threads] [folder]; prints one line per phase with messages or jobs per
// second, and the syncs per stored message as counted by the store (file syncs, folder syncs and
// commits, each commit one sync of the WAL). `strace -f -c -e trace=fsync,fdatasync store_bench`
// counts the same from the kernel's side.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchArgs.h"
#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "GroupCommit.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "MailEnvelope.h"
#include "SendToList.h"
#include "SiteFolders.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int StoreOne(MainMsgService& store, uint32_t seed) {
  MessageId id;
  id.Generate(seed);
  MailEnvelope env;
  env.sender.Set("alice", "example.org");
  for (const char* to : {"bob", "carol", "dave"}) env.AddRecipient(to, "example.net");
  env.CreateMessageFile(id);
  MessageFile* file = env.File();
  if (file->Create() != 0) return -1;
  file->WriteText("Subject: benchmark", true);
  file->WriteText("", true);
  for (int i = 0; i < 40; ++i) file->WriteText("a line of the body that is about as long as mail lines are", true);
  const int rc = store.StoreReceivedMessage(0x10, 1, env, 'A');
  if (rc != 0) id.DeleteFile();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "store_bench [messages] [threads] [folder]   (defaults 2000 20, a new folder)", 3);
  const int messages = int(args.Number(1, 2000, 1, 10000000));
  const int threads = int(args.Number(2, 20, 1, 1000));
  std::string folder;
  if (argc > 3) {
    folder = argv[3];
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "storebench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    folder = tmpl;
  }
  SetSiteFolders(folder.c_str());
  CreateServerFolders();
  GenericDatabase::SetTableFolder(DBFolder.c_str());

  MainMsgBase archive;
  SendToList jobs;
  for (GenericDatabase* t : std::initializer_list<GenericDatabase*>{&archive, &jobs})
    if (t->Open() != 0 && (t->Create() != 0 || t->Open() != 0)) {
      std::fprintf(stderr, "cannot open the tables in %s\n", folder.c_str());
      return 1;
    }
  MainMsgService store(archive, jobs);

  std::atomic<int> next{0}, failed{0};
  const GroupCommit::Totals before = GroupCommit::Counters();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = next++; i < messages; i = next++)
        if (StoreOne(store, 0x0A000000u + uint32_t(t)) != 0) ++failed;
      ReleaseDatabaseContext();
    });
  for (auto& w : workers) w.join();
  double s = Seconds(start);
  std::printf("store      %6d messages x3 recipients, %d threads: %8.1f messages/s (%d failed)\n", messages,
              threads, messages / s, failed.load());
  const GroupCommit::Totals after = GroupCommit::Counters();
  const double commits = double(after.groups - before.groups), folders = double(after.folderSyncs - before.folderSyncs);
  std::printf("syncs per stored message: %.2f (file 1, SPOOL folder %.2f, commits %.2f; %.1f stores per commit, "
              "largest group %llu)\n",
              1.0 + (folders + commits) / messages, folders / messages, commits / messages,
              commits > 0 ? (after.changes - before.changes) / commits : 0.0, (unsigned long long)after.maxGroup);

  std::atomic<int> finished{0};
  const GroupCommit::Totals beforeJobs = GroupCommit::Counters();
  start = std::chrono::steady_clock::now();
  workers.clear();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (;;) {
        SmartRef<MailSession> job(new MailSession());
        if (store.TakeNextJob(*job) != 0) break;
        if (store.FinishJob(*job) == 0) ++finished;
      }
      ReleaseDatabaseContext();
    });
  for (auto& w : workers) w.join();
  s = Seconds(start);
  std::printf("take+finish %6d jobs, %d threads: %8.1f jobs/s; %d archive records left\n", finished.load(), threads,
              finished / s, archive.CountMatching(nullptr));
  // Takes alone commit without a log sync: only the other commits wait for the disk.
  const GroupCommit::Totals afterJobs = GroupCommit::Counters();
  const double jobCommits = double(afterJobs.groups - beforeJobs.groups),
               unsynced = double(afterJobs.unsyncedGroups - beforeJobs.unsyncedGroups);
  std::printf("log syncs per job: %.2f (commits %.2f, of which %.2f of takes alone, not synced)\n",
              finished > 0 ? (jobCommits - unsynced) / finished : 0.0, finished > 0 ? jobCommits / finished : 0.0,
              finished > 0 ? unsynced / finished : 0.0);
  ReleaseDatabaseContext();
  if (argc <= 3) std::filesystem::remove_all(folder);
  return 0;
}
