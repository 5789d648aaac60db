// LoaderFixture: a temporary installation root whose "Quorvex.ServerSite" is the fake engine
// (tools/fakeostrel), site keys written as the loader reads them, the loader's events collected,
// and the fake engine's event log read back.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcessRedirection.h"
#include "Pindrel/ServiceEvents.h"
#include "Pindrel/SiteRecord.h"
#include "SystemInfo.h"
#include "platform/com/ComRegistration.h"
#include "platform/com/EngineComIdentity.h"
#include "platform/registry/Registry.h"
#include "support/TempRoot.h"

class LoaderFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the class the loader creates: every registry write is synced.
    ComServerInfo engine = OstrelComServerInfo();
    engine.classes.resize(1);
    ASSERT_EQ(ComRegisterServer(engine, std::string(QV_BINARY_DIR) + "/fakeostrel"), 0);
    ::setenv("QV_ENGINE_IDLE_MS", "100", 1);
    ::setenv("QV_FAKE_ENGINE_LOG", (root_ / "engine.log").c_str(), 1);
    pindrel::SetEventHook([this](pindrel::EventKind kind, const std::string& text) {
      std::lock_guard<std::mutex> lock(lock_);
      events_.push_back({kind, text});
      changed_.notify_all();
    });
  }
  void TearDown() override {
    pindrel::SetEventHook({});
    for (const char* name : {"QV_ENGINE_IDLE_MS", "QV_FAKE_ENGINE_LOG", "QV_FAKE_ENGINE_VERSION",
                             "QV_FAKE_ENGINE_RESULT", "QV_FAKE_ENGINE_FAIL", "QV_FAKE_ENGINE_CRASH",
                             "QV_FAKE_ENGINE_DELAY_MS"})
      ::unsetenv(name);
    EXPECT_TRUE(WaitForReleasedChildren(10000)) << "an engine process outlived its release";
  }

  // A site key as the loader writes it; skip names a value to leave out, addresses may be any bytes.
  void WriteSite(const std::string& key, const std::string& domain,
                 const std::vector<uint8_t>& addresses, std::optional<uint32_t> boot = 0,
                 const std::string& skip = "", const std::string& mailPath = "/srv/mail") {
    RegKeyHolder k;
    ASSERT_EQ(RegCreateKey(HKEY_LOCAL_MACHINE, ("SOFTWARE\\Quorvex3\\" + key).c_str(), k.out()), REG_OK);
    if (skip != "DomainName") SystemInfo::RegWriteString(k.get(), "DomainName", domain.c_str());
    if (skip != "MailPath") SystemInfo::RegWriteString(k.get(), "MailPath", mailPath.c_str());
    if (skip != "Addresses")
      SystemInfo::RegWriteBinary(k.get(), "Addresses", addresses.data(), static_cast<uint32_t>(addresses.size()));
    if (boot) SystemInfo::RegWriteDword(k.get(), "Boot", *boot);
  }
  void WriteSite(const std::string& key, const std::string& domain, uint32_t boot = 0) {
    WriteSite(key, domain, pindrel::EncodeSiteAddresses({{0x7F000001, 2525, 2110, 2417}}), boot);
  }

  // Lines of the fake engines' log: "<pid> <event...>".
  std::vector<std::string> EngineLog() {
    std::ifstream in(root_ / "engine.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The events of the log without their process ids, those starting with prefix.
  std::vector<std::string> EngineEvents(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : EngineLog()) {
      std::string event = line.substr(line.find(' ') + 1);
      if (event.rfind(prefix, 0) == 0) out.push_back(event);
    }
    return out;
  }
  // The process id of the engine that ran the site.
  pid_t EngineOf(const std::string& site) {
    for (const std::string& line : EngineLog())
      if (line.substr(line.find(' ') + 1) == "run " + site) return std::stoi(line);
    return 0;
  }

  int CountEvents(const std::string& text) {
    std::lock_guard<std::mutex> lock(lock_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(),
                                          [&](const auto& e) { return e.second == text; }));
  }
  bool WaitForEvent(const std::string& text, int ms = 20000) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.second == text; });
    });
  }
  std::vector<std::pair<pindrel::EventKind, std::string>> Events() {
    std::lock_guard<std::mutex> lock(lock_);
    return events_;
  }

  TempRoot root_;

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<pindrel::EventKind, std::string>> events_;
};
