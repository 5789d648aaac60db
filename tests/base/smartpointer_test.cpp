// Reference counting, the counted block, the scoped block owner and the containers of counted objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SmartContainers.h"
#include "SmartPointer.h"

namespace {

// Counts live objects and records the order of the last object's shutdown and destruction.
struct Tracked : SmartPointer {
  // These counters are inline statics shared by every Tracked. They are atomic because the
  // concurrency tests change them from several threads.
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> shutdowns{0};
  bool throwInShutdown = false;
  Tracked() { ++live; }
  ~Tracked() override { --live; }
  // Counts each call. When throwInShutdown is set it throws, to test how Release copes with a
  // failing Shutdown.
  void Shutdown() override {
    ++shutdowns;
    if (throwInShutdown) throw std::runtime_error("shutdown failed");
  }
  // Gives the tests access to SetUncounted.
  void MakeUncounted() { SetUncounted(); }
};

class SmartPointerTest : public ::testing::Test {
 protected:
  // The counters are static and outlive each test, so every test starts them from zero.
  void SetUp() override {
    Tracked::live = 0;
    Tracked::shutdowns = 0;
  }
};

}  // namespace

// A new object starts with a count of 1, and AddRef and Release return the new count. The release
// to zero calls Shutdown once and then destroys the object.
TEST_F(SmartPointerTest, NewObjectHasCountOneAndLastReleaseDeletesIt) {
  auto* p = new Tracked;
  EXPECT_EQ(p->RefCount(), 1);
  EXPECT_EQ(p->AddRef(), 2);
  EXPECT_EQ(p->Release(), 1);
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::shutdowns, 1);
}

// After SetUncounted, AddRef and Release return 0, RefCount reports -1, and the object is never
// deleted. That matters here because t lives on the stack.
TEST_F(SmartPointerTest, UncountedObjectIgnoresAddRefAndRelease) {
  Tracked t;
  t.MakeUncounted();
  EXPECT_EQ(t.AddRef(), 0);
  EXPECT_EQ(t.Release(), 0);
  EXPECT_EQ(t.RefCount(), -1);
  EXPECT_EQ(Tracked::live, 1);
  EXPECT_EQ(Tracked::shutdowns, 0);
  // The Safe variants take null and return 0.
  EXPECT_EQ(SafeAddRef(nullptr), 0);
  EXPECT_EQ(SafeRelease(nullptr), 0);
}

TEST_F(SmartPointerTest, ThrowingShutdownEndsTheReleaseQuietly) {
  auto* p = new Tracked;
  p->throwInShutdown = true;
  // Release still returns 0 after Shutdown throws, and the exception does not reach the caller.
  EXPECT_EQ(p->Release(), 0);
  EXPECT_EQ(Tracked::shutdowns, 1);
  // The object stays (its deletion was cut short); free it by hand for the leak checker.
  EXPECT_EQ(Tracked::live, 1);
  delete p;
}

// At a count of 1 nothing happens. After MakeUncounted the count reads -1, which is at or below
// zero, so the object is deleted.
TEST_F(SmartPointerTest, DeleteIfUnreferencedOnlyAtZeroOrBelow) {
  auto* p = new Tracked;
  p->DeleteIfUnreferenced();
  EXPECT_EQ(Tracked::live, 1);
  p->MakeUncounted();
  p->DeleteIfUnreferenced();
  EXPECT_EQ(Tracked::live, 0);
}

// The main thread gives each worker its own reference before starting it, and the worker drops it
// only at its end. The count therefore never reaches zero inside a worker and ends at 1 + 8 - 8 =
// 1.
TEST_F(SmartPointerTest, ConcurrentAddRefReleaseDeletesExactlyOnce) {
  auto* p = new Tracked;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    p->AddRef();
    threads.emplace_back([p] {
      for (int i = 0; i < 5000; ++i) {
        p->AddRef();
        p->Release();
      }
      p->Release();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p->RefCount(), 1);
  p->Release();
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::shutdowns, 1);
}

// The counts go 1 (adopted), 2 (copy), 2 (move), 3 (base copy), 4 (Share) and 3 (Reset). At the
// end of the scope a, base and shared release the last three references.
TEST_F(SmartPointerTest, SmartRefAdoptsSharesCopiesAndMoves) {
  auto* raw = new Tracked;
  {
    SmartRef<Tracked> a(raw);  // adopts the creator's reference
    EXPECT_EQ(raw->RefCount(), 1);
    SmartRef<Tracked> b = a;
    EXPECT_EQ(raw->RefCount(), 2);
    SmartRef<Tracked> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(raw->RefCount(), 2);
    SmartRef<SmartPointer> base = c;
    EXPECT_EQ(raw->RefCount(), 3);
    auto shared = SmartRef<Tracked>::Share(raw);
    EXPECT_EQ(raw->RefCount(), 4);
    c.Reset();
    EXPECT_FALSE(c);
    EXPECT_EQ(raw->RefCount(), 3);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(SmartPointerTest, SmartRefForgetsThePointerWhenTheObjectGoes) {
  SmartRef<Tracked> r(new Tracked);
  EXPECT_EQ(r.AddRef(), 2);
  EXPECT_EQ(r.Release(), 1);
  EXPECT_TRUE(r);
  // When the count reaches zero the handle also drops its pointer. Its destructor then releases
  // nothing.
  EXPECT_EQ(r.Release(), 0);
  EXPECT_FALSE(r);
  EXPECT_EQ(Tracked::live, 0);
  SmartRef<Tracked> empty;
  // An empty handle returns 0 from AddRef and Release.
  EXPECT_EQ(empty.AddRef(), 0);
  EXPECT_EQ(empty.Release(), 0);
  empty.Reset();
}

// Adopt measures the adopted text up to and including its terminator: "hello" gives 5 + 1 = 6 and
// counts as terminated. Assign copies exactly 3 bytes with no terminator.
TEST(SmartBlock, AdoptAllocateAssignDetach) {
  auto* block = new SmartBlock;
  char* text = static_cast<char*>(std::malloc(6));
  std::memcpy(text, "hello", 6);
  block->Adopt(text);
  EXPECT_EQ(block->Length(), 6u);
  EXPECT_TRUE(block->IsTerminated());
  EXPECT_STREQ(block->Text(), "hello");

  // Adopting null leaves the held block and its length of 6 as they were.
  block->Adopt(nullptr);  // nothing for null
  EXPECT_EQ(block->Length(), 6u);

  EXPECT_TRUE(block->Allocate(0));
  EXPECT_EQ(block->Data(), nullptr);
  EXPECT_EQ(block->Length(), 0u);
  EXPECT_FALSE(block->IsTerminated());

  ASSERT_TRUE(block->Allocate(16, true));
  EXPECT_EQ(block->Length(), 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(block->Data()[i], 0);

  ASSERT_TRUE(block->Assign("abc", 3));
  EXPECT_EQ(block->Length(), 3u);
  EXPECT_FALSE(block->IsTerminated());
  EXPECT_EQ(std::memcmp(block->Data<char>(), "abc", 3), 0);

  void* kept = block->Data();
  // Detach hands the buffer to the caller, who frees it with std::free, matching the malloc it
  // came from.
  EXPECT_EQ(block->Detach(), 0);
  EXPECT_EQ(block->Length(), 0u);
  std::free(kept);
  // The block was created with one reference, so this Release frees it.
  block->Release();
}

// Holds one allocation at a time: Allocate frees any previous block first, and Free clears it.
// Detach returns the pointer without freeing it.
TEST(GarbageCollector, FreesOnEveryWayOut) {
  GarbageCollector gc;
  EXPECT_EQ(gc.Get(), nullptr);
  void* a = gc.Allocate(32);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(gc.Get(), a);
  EXPECT_NE(gc.Allocate(64), nullptr);  // the first block is freed (the leak checker sees it)
  gc.Free();
  EXPECT_EQ(gc.Get(), nullptr);
  gc.Adopt(std::malloc(8));
  void* mine = gc.Detach();
  std::free(mine);
}

// ---- sprList ----

namespace {
// The virtual destructor lets the list delete Items through an Item pointer. deleted counts every
// destruction.
struct Item {
  static inline int deleted = 0;
  int value;
  explicit Item(int v) : value(v) {}
  virtual ~Item() { ++deleted; }
};
}  // namespace

// The items live on the stack, so nothing here asks the list to delete. Removing an item that is
// not in the list returns false and leaves the count alone.
TEST(sprList, PushRemoveAndPopKeepTheLinks) {
  Item a(1), b(2), c(3), stranger(9);
  sprList<Item> list;
  list.PushBack(&b);
  list.PushFront(&a);
  list.PushBack(&c);
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Head()->element, &a);
  EXPECT_EQ(list.Tail()->element, &c);

  EXPECT_FALSE(list.Remove(&stranger));
  EXPECT_EQ(list.Count(), 3u);

  EXPECT_TRUE(list.Remove(&b));
  EXPECT_EQ(list.Count(), 2u);
  // After the middle element is removed, a and c must point at each other directly.
  EXPECT_EQ(list.Head()->next->element, &c);
  EXPECT_EQ(list.Tail()->prev->element, &a);

  EXPECT_EQ(list.PopBack(), &c);
  EXPECT_EQ(list.PopFront(), &a);
  EXPECT_EQ(list.PopFront(), nullptr);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
}

// The deleted counter goes 1, 1, 2: x is deleted, kept is only unlinked, and RemoveAll(true)
// deletes y, the one element left.
TEST(sprList, DeleteFlagDeletesElementsOnlyWhenAsked) {
  Item::deleted = 0;
  sprList<Item> list;
  auto* x = new Item(1);
  auto* y = new Item(2);
  Item kept(3);
  list.PushBack(x);
  list.PushBack(&kept);
  list.PushBack(y);
  EXPECT_TRUE(list.Remove(x, true));
  EXPECT_EQ(Item::deleted, 1);
  EXPECT_TRUE(list.Remove(&kept, false));
  EXPECT_EQ(Item::deleted, 1);
  list.RemoveAll(true);
  EXPECT_EQ(Item::deleted, 2);
  EXPECT_EQ(list.Count(), 0u);
}

// ---- SmartPointer_Queue and SmartPointer_FreePool ----

TEST_F(SmartPointerTest, QueuePopsInPushOrderAndHoldsOneReferenceEach) {
  SmartPointer_Queue q;
  EXPECT_EQ(q.Pop(), nullptr);
  // Pushing null is ignored and leaves the queue empty.
  q.Push(nullptr);
  EXPECT_EQ(q.Count(), 0u);
  std::vector<Tracked*> objs;
  for (int i = 0; i < 5; ++i) {
    objs.push_back(new Tracked);
    q.Push(objs.back());
    // The queue takes its own reference, so each object holds 2.
    EXPECT_EQ(objs.back()->RefCount(), 2);
  }
  for (int i = 0; i < 3; ++i) {
    SmartPointer* p = q.Pop();
    EXPECT_EQ(p, objs[i]);
    p->Release();  // the queue's reference, handed to us
    EXPECT_EQ(objs[i]->RefCount(), 1);
  }
  // objs[3] and objs[4] are still held by the queue, so two objects stay alive until Clear
  // releases them.
  for (auto* o : objs) o->Release();  // the creators' references
  EXPECT_EQ(Tracked::live, 2);        // two still held by the queue
  q.Clear();
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(SmartPointerTest, FreePoolKeepsTheFirstMaximumAndIgnoresTheRest) {
  // The pool keeps at most 20 objects. The 21st is refused, and its count is left as it was.
  SmartPointer_FreePool pool(20);
  std::vector<Tracked*> objs;
  for (int i = 0; i < 21; ++i) objs.push_back(new Tracked);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(pool.Put(objs[i]));
  EXPECT_FALSE(pool.Put(objs[20]));
  EXPECT_EQ(objs[20]->RefCount(), 1) << "the refused object's reference must be untouched";
  EXPECT_EQ(pool.Count(), 20u);
  // Releasing every creator's reference frees the refused object and leaves the pool's 20.
  for (auto* o : objs) o->Release();
  EXPECT_EQ(Tracked::live, 20);

  // Take returns objs[0], the first one put, along with the pool's reference.
  SmartPointer* first = pool.Take();
  EXPECT_EQ(first, objs[0]);
  first->Release();
  EXPECT_EQ(Tracked::live, 19);
  pool.Clear();
  EXPECT_EQ(pool.Take(), nullptr);
  EXPECT_EQ(Tracked::live, 0);
}

// Four producers each push 500 objects and drop their own reference, so the queue holds the only
// one. Consumers move each object into the pool, which caps at 1000, so of the 2000 moved, 1000
// stay and the refused ones are freed.
TEST_F(SmartPointerTest, ObjectsMovedBetweenContainersAcrossThreadsKeepTheirCounts) {
  SmartPointer_Queue q;
  SmartPointer_FreePool pool(1000);
  constexpr int kPerProducer = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&q] {
      for (int i = 0; i < kPerProducer; ++i) {
        auto* o = new Tracked;
        q.Push(o);
        o->Release();
      }
    });
  }
  std::atomic<int> moved{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // moved is counted for refused objects too, so every consumer stops once all 2000 objects
      // have left the queue.
      while (moved.load() < 4 * kPerProducer) {
        if (SmartPointer* p = q.Pop()) {
          pool.Put(p);
          p->Release();
          ++moved;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(pool.Count(), 1000u);
  EXPECT_EQ(Tracked::live, 1000);
  pool.Clear();
  EXPECT_EQ(Tracked::live, 0);
}
