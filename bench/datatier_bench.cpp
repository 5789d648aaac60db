// Benchmark of the common table operations on a table of 100 000 records: inserts (batched in
// transactions and one durable commit each), keyed reads, filtered walks, loading, updates and
// deletes. Usage: datatier_bench [records] [folder]; prints one line per operation.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "BenchArgs.h"
#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "sqlQueryClass.h"

namespace {

// Four fields matching BenchTable's columns in order: name is USER, id is USERID, size is MAX_SIZE
// and host is FWDHOST.
class BenchItem : public GenericDatabaseItem {
 public:
  char* name = nullptr;
  int32_t id = 0, size = 0;
  char* host = nullptr;
  ~BenchItem() override { FreeFields(); }
  void Reset() override { FreeFields(); }
  int FieldCount() override { return 4; }
  void AfterRead() override { NormalizeNameField(&name); }
  GenericDatabaseItem* NewItem() override { return new BenchItem(); }
  // Field i describes member i to the base class, so the case order must follow FieldList's column
  // order; FieldCount's 4 agrees with the false returned for any index past 3.
  bool DescribeField(int i, ItemFieldDesc& d) override {
    switch (i) {
      case 0: d = {&name, ItemText, true, true}; return true;
      case 1: d = {&id, ItemNumber, true, true}; return true;
      case 2: d = {&size, ItemNumber, true, true}; return true;
      case 3: d = {&host, ItemText, true, true}; return true;
      default: return false;
    }
  }
};

class BenchTable : public GenericDatabase {
 public:
  BenchTable() : GenericDatabase("B_Bench") {}
  const DbFieldInfo* FieldList() override {
    // USER is 64 wide, the same width KeyQuery passes to the formatter; the all-null row ends the
    // list.
    static const DbFieldInfo f[] = {{"USER", 'C', 64, 0, 0}, {"USERID", 'N', 11, 0, 0}, {"MAX_SIZE", 'N', 11, 0, 0},
                                    {"FWDHOST", 'M', 10, 0, 0}, {nullptr, 0, 0, 0, 0}};
    return f;
  }
  const DbTagInfo* TagList() override {
    // The single index is on USER, the column that KeyQuery's condition tests.
    static const DbTagInfo t[] = {{"NAME_TAG", "USER", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
    return t;
  }
  GenericDatabaseItem* NewItem() override { return new BenchItem(); }
  // The key condition uses the name alone, so an item with no name has no key and yields null. The
  // text is strdup'd, so the caller gets its own heap copy.
  char* KeyQuery(GenericDatabaseItem* item) override {
    auto* b = static_cast<BenchItem*>(item);
    if (!b->name) return nullptr;
    sqlQueryClass q;
    return strdup(q.Format("USER=%p", b->name, 64));
  }
};

using Clock = std::chrono::steady_clock;

void Report(const char* what, int n, Clock::time_point start) {
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  // Prints ops per second as n / s and microseconds per op as s * 1e6 / n.
  std::printf("%-44s %8d ops %9.3f s %11.0f ops/s %9.1f us/op\n", what, n, s, n / s, s * 1e6 / n);
  std::fflush(stdout);
}

// Record i is named "user<i>", so later phases rebuild any record's key from its number alone;
// size is i % 1000, a value from 0 to 999.
BenchItem* Make(int i) {
  auto* b = new BenchItem();
  b->name = strdup(("user" + std::to_string(i)).c_str());
  b->id = i;
  b->size = i % 1000;
  b->host = strdup("example.org");
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "datatier_bench [records] [folder]   (defaults 100000, a new folder)", 2);
  const int records = int(args.Number(1, 100000, 1, 100000000));
  std::string folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvbench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    folder = tmpl;
  }
  GenericDatabase::SetTableFolder(folder.c_str());
  std::printf("datatier_bench: %d records in %s\n", records, folder.c_str());
  BenchTable table;
  if (table.Create() != 0) return 1;
  // The fixed seed 42 makes every run read and update the same sequence of records.
  std::mt19937 rng(42);

  auto t0 = Clock::now();
  // Batches of 1000 inserts per transaction; the bound k < records trims the last batch.
  for (int i = 0; i < records; i += 1000) {
    DatabaseTransaction tx;
    for (int k = i; k < i + 1000 && k < records; ++k) {
      BenchItem* b = Make(k);
      if (table.InsertUnlessPresent(b) != 0) return 2;
      b->Release();
    }
    if (tx.Commit() != 0) return 3;
  }
  Report("insert (key lookup + append, 1000/transaction)", records, t0);

  t0 = Clock::now();
  // With no enclosing transaction each insert commits durably on its own. The keys continue after
  // records, so every one is new.
  const int durable = 200;
  for (int k = 0; k < durable; ++k) {
    BenchItem* b = Make(records + k);
    if (table.InsertUnlessPresent(b) != 0) return 2;
    b->Release();
  }
  Report("insert (one durable commit each)", durable, t0);

  t0 = Clock::now();
  const int reads = 20000;
  for (int k = 0; k < reads; ++k) {
    // Keys are drawn from 0..records-1, all of which were inserted in the first phase.
    BenchItem* b = Make(static_cast<int>(rng() % static_cast<unsigned>(records)));
    if (table.ReadItem(b) != 0) return 4;
    b->Release();
  }
  Report("keyed read (USER=%p, indexed)", reads, t0);

  t0 = Clock::now();
  const int scans = 20;
  int32_t matched = 0;
  // matched sums over all walks and is divided by scans to print one walk's count. With size = i %
  // 1000, sizes 0..10 match, about 11 records in every 1000.
  for (int k = 0; k < scans; ++k) matched += table.CountMatching("MAX_SIZE<=10 .AND. USERID>=0");
  Report("filtered walk of the whole table (count)", scans, t0);
  std::printf("  (%d records matched per walk)\n", matched / scans);

  t0 = Clock::now();
  GenericDatabaseItemArray all;
  if (table.LoadAll(all) != 0) return 5;
  Report("load all records into items", static_cast<int>(all.Count()), t0);
  all.DeleteAll();

  t0 = Clock::now();
  const int updates = 2000;
  {
    DatabaseTransaction tx;
    for (int k = 0; k < updates; ++k) {
      BenchItem* b = Make(static_cast<int>(rng() % static_cast<unsigned>(records)));
      // Sets size to -k, a value no inserted record has, so every update changes the stored field.
      b->size = -k;
      if (table.UpdateItem(b) != 0) return 6;
      b->Release();
    }
    if (tx.Commit() != 0) return 7;
  }
  Report("keyed update (in one transaction)", updates, t0);

  t0 = Clock::now();
  const int deletes = 2000;
  {
    DatabaseTransaction tx;
    for (int k = 0; k < deletes; ++k) {
      // Deletes keys 0..1999 here; the durable deletes below take 2000..2199, so the two phases
      // never target the same record.
      BenchItem* b = Make(k);
      if (table.DeleteItem(b) != 0) return 8;
      b->Release();
    }
    if (tx.Commit() != 0) return 9;
  }
  Report("keyed delete (in one transaction)", deletes, t0);

  t0 = Clock::now();
  for (int k = deletes; k < deletes + durable; ++k) {
    BenchItem* b = Make(k);
    if (table.DeleteItem(b) != 0) return 8;
    b->Release();
  }
  Report("keyed delete (one durable commit each)", durable, t0);

  t0 = Clock::now();
  int32_t removed = 0;
  // Removes the records still sized 999 (those with i % 1000 == 999 not updated or deleted above);
  // removed receives their count.
  if (table.DeleteMatching("MAX_SIZE=999", &removed) != 0) return 10;
  Report("filtered delete (one walk)", removed, t0);

  ReleaseDatabaseContext();
  // The folder is removed only when the bench made it; a folder named on the command line is kept.
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
