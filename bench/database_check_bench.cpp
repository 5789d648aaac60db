// Benchmark of the check every program runs on a site's database before it opens its tables
// (CheckSiteDatabase): its whole cost, and that of SQLite's quick check within it, on a database of
// N mailbox entries (each with its archive record) over 100 mailboxes.
// Usage: database_check_bench [entries] [rounds]   (defaults 100000 and 5); prints one line per
// measure, the fastest and the slowest round.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "MainMsgBase.h"
#include "MessageId.h"
#include "POBox.h"
#include "SiteDatabaseCheck.h"
#include "StoredCipher.h"
#include "UserBase.h"

namespace {

using Steady = std::chrono::steady_clock;

// Seconds elapsed since start on the monotonic clock.
double Seconds(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Takes the times by value so it can sort them; front is the fastest round and back the slowest.
// The vector is never empty because rounds is at least 1.
void Report(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-40s fastest %8.1f ms  slowest %8.1f ms\n", what, times.front() * 1e3, times.back() * 1e3);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "database_check_bench [entries] [rounds]   (defaults 100000 and 5)", 2);
  const int entries = int(args.Number(1, 100000, 1, 10000000));
  const int rounds = int(args.Number(2, 5, 1, 1000));
  std::string folder = (std::filesystem::temp_directory_path() / "qvcheck.XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  GenericDatabase::SetTableFolder(folder.c_str());
  // StoredCipher gets its keys before any account is added. Byte i of context k is 7k + i, so
  // every run uses the same keys.
  uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize];
  for (int k = 0; k < StoredCipher::ContextCount; ++k)
    for (size_t i = 0; i < StoredCipher::KeySize; ++i) keys[k][i] = uint8_t(7 * k + i);
  StoredCipher::Init(keys);

  POBox box;
  MainMsgBase archive;
  // The two POBox tables and the archive are opened together, and the same list is later passed to
  // CheckSiteDatabase.
  const std::vector<GenericDatabase*> tables{&box.Users(), &box.Entries(), &archive};
  std::string why;
  if (GenericDatabase::OpenOrCreateTables(tables, &why) != 0) {
    std::fprintf(stderr, "database_check_bench: %s\n", why.c_str());
    return 1;
  }
  const int mailboxes = 100;
  std::vector<int32_t> ids;
  for (int m = 0; m < mailboxes; ++m) {
    UserItem user;
    const std::string name = "user" + std::to_string(m);
    user.SetName(name.c_str());
    user.SetPassword("pw");
    int32_t id = 0;
    if (box.AddAccount(&user) != 0 || box.Users().LookupUser(name.c_str(), &id, nullptr) != 0) return 2;
    ids.push_back(id);
  }
  auto start = Steady::now();
  // Loads in batches of 1000 per transaction; the bound k < entries trims the last batch, so 2500
  // entries give 1000, 1000 and 500.
  for (int i = 0; i < entries; i += 1000) {
    DatabaseTransaction tx;
    for (int k = i; k < i + 1000 && k < entries; ++k) {
      MessageId id;
      id.Generate(uint32_t(k));
      MainMsgItem item;
      item.SetId(id);
      item.REFCOUNTER = 1;
      item.FILESIZE = 2000;  // no message file: the record alone
      if (archive.InsertUnlessPresent(&item) != 0) return 3;
      // Entry k goes to mailbox k % 100, spreading the entries evenly over the 100 accounts.
      if (box.Entries().AddEntry(ids[size_t(k % mailboxes)], id, 2000, 0, 2000) != 0) return 4;
    }
    if (tx.Commit() != 0) return 5;
  }
  ReleaseDatabaseContext();
  // The file behind the users table is stat'd for its size; if stat fails, st stays zeroed and 0.0
  // MB is printed.
  const std::string file = XbaseEngine::DatabaseFileFor(box.Users().TablePath());
  struct stat st {};
  ::stat(file.c_str(), &st);
  std::printf(
      "database_check_bench: %d mailbox entries and archive records in %s (%.1f MB), made in %.1f s\n",
      entries, file.c_str(), double(st.st_size) / 1e6, Seconds(start));

  SiteDatabaseUse use;
  use.kind = SiteDatabaseUse::kMadeSite;
  use.site = "vhBench";
  std::vector<double> checks, quick;
  for (int r = 0; r < rounds; ++r) {
    start = Steady::now();
    // A non-empty string is the reason for refusing, and the bench ends with 6.
    if (const std::string refused = CheckSiteDatabase(tables, use); !refused.empty()) {
      std::fprintf(stderr, "database_check_bench: %s\n", refused.c_str());
      return 6;
    }
    checks.push_back(Seconds(start));
    // The quick check runs in a reading scope, on the current context's kit, against the file
    // behind the users table, and is timed apart from the whole check.
    ReadingDatabaseScope reading;
    std::string problem;
    start = Steady::now();
    if (XbaseEngine::QuickCheck(CurrentDatabaseContext()->kit, box.Users().TablePath().c_str(), problem) != 0)
      return 7;
    quick.push_back(Seconds(start));
  }
  Report("whole check (CheckSiteDatabase)", checks);
  Report("quick check alone (PRAGMA quick_check)", quick);
  std::filesystem::remove_all(folder);
  return 0;
}
