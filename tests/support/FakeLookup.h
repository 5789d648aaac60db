// FakeLookup: an asynchronous name lookup (the getaddrinfo_a family's signatures) for the socket
// table's seam and the client kit's lookup calls. Names given to Answer are found at once; any other
// name is not found (or gets the result given to AnswerOthers), unless Stall() was called: then
// every lookup runs until Release(), as one does whose name service never answers. A stalled lookup
// cannot be cancelled (EAI_NOTCANCELED), as a lookup the C library has begun; Release finishes it
// (not found).
#pragma once
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "FakeAddrInfo.h"

class FakeLookup {
 public:
  FakeLookup() { Reset(); }
  ~FakeLookup() { Release(); }
  FakeLookup(const FakeLookup&) = delete;
  FakeLookup& operator=(const FakeLookup&) = delete;

  static void Answer(const std::string& name, std::vector<uint32_t> addressesHostOrder) {
    std::lock_guard<std::mutex> lock(State().lock);
    State().names[name] = std::move(addressesHostOrder);
  }
  // The result of every name not given to Answer (EAI_NONAME until set).
  static void AnswerOthers(int result) {
    std::lock_guard<std::mutex> lock(State().lock);
    State().others = result;
  }
  static void Stall() {
    std::lock_guard<std::mutex> lock(State().lock);
    State().stalled = true;
  }
  static void Release() {
    std::lock_guard<std::mutex> lock(State().lock);
    State().stalled = false;
    for (auto& [request, result] : State().results)
      if (result == EAI_INPROGRESS) result = EAI_NONAME;
    State().changed.notify_all();
  }
  // The names asked, in order.
  static std::vector<std::string> Asked() {
    std::lock_guard<std::mutex> lock(State().lock);
    return State().asked;
  }

  static int Start(int, gaicb* list[], int count, sigevent*) {
    std::lock_guard<std::mutex> lock(State().lock);
    for (int i = 0; i < count; ++i) {
      gaicb* request = list[i];
      State().asked.push_back(request->ar_name);
      request->ar_result = nullptr;
      int& result = State().results[request];
      if (State().stalled) {
        result = EAI_INPROGRESS;
        continue;
      }
      auto found = State().names.find(request->ar_name);
      result = found == State().names.end()
                   ? State().others
                   : MakeFakeAddrInfo(request->ar_name, found->second, &request->ar_result);
    }
    return 0;
  }
  static int Suspend(const gaicb* const list[], int count, const timespec* timeout) {
    std::unique_lock<std::mutex> lock(State().lock);
    const auto done = [&] {
      for (int i = 0; i < count; ++i)
        if (State().results[const_cast<gaicb*>(list[i])] != EAI_INPROGRESS) return true;
      return false;
    };
    const auto wait = std::chrono::seconds(timeout->tv_sec) + std::chrono::nanoseconds(timeout->tv_nsec);
    return State().changed.wait_for(lock, wait, done) ? 0 : EAI_AGAIN;
  }
  static int Error(gaicb* request) {
    std::lock_guard<std::mutex> lock(State().lock);
    auto found = State().results.find(request);
    const int result = found == State().results.end() ? EAI_ALLDONE : found->second;
    // A finished request may be freed once its result was read: its address may come back for another.
    if (result != EAI_INPROGRESS && found != State().results.end()) State().results.erase(found);
    return result;
  }
  static int Cancel(gaicb* request) {
    std::lock_guard<std::mutex> lock(State().lock);
    auto found = State().results.find(request);
    if (found == State().results.end() || found->second != EAI_INPROGRESS) return EAI_ALLDONE;
    return EAI_NOTCANCELED;
  }
  static void Free(addrinfo* result) { FreeFakeAddrInfo(result); }

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::vector<uint32_t>> names;
    std::map<gaicb*, int> results;
    std::vector<std::string> asked;
    bool stalled = false;
    int others = EAI_NONAME;
  };
  static Shared& State() {
    static Shared shared;
    return shared;
  }
  static void Reset() {
    std::lock_guard<std::mutex> lock(State().lock);
    State().names.clear();
    State().results.clear();
    State().asked.clear();
    State().stalled = false;
    State().others = EAI_NONAME;
  }
};
