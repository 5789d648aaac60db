// VHostInfo and StrKeyBag: the loader's holder of one site (its record, its running engine, the
// mark of the last registry reading) and the bag of sites under their key names. Not the engine's
// VHostInfo (virtual hosts): this one lives in namespace pindrel.
//
// Key names are found whatever their case (ASCII folding, as the registry compares them); the bag
// walks its sites in the order of their folded key names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Locks.h"
#include "Pindrel/SiteEngine.h"
#include "Pindrel/SiteRecord.h"
#include "SmartPointer.h"

namespace pindrel {

class VHostInfo : public SmartPointer {
 public:
  explicit VHostInfo(const SiteRecord& record) { SetSiteRecord(record); }

  // The record as listed: of a stopped site the stored one; of a running site the one it was
  // started with, its Running field telling which listeners that engine runs without
  // (RunningValue) and whether the stored record has changed since (kRecordChangedFlag).
  SiteRecord Record() const;
  // The stored record: the one the site's next start reads.
  const SiteRecord& StoredRecord() const { return record_; }
  const std::string& KeyName() const { return record_.keyName; }
  // The domain as listed.
  const std::string& DomainName() const { return engine_ ? started_.domainName : record_.domainName; }
  uint32_t Boot() const { return record_.boot; }
  // Takes a copy of the record as the stored one and clears the mark; a running site goes on with
  // the record it was started with. The record's Running field is not taken: only the holder's
  // engine decides whether the site runs.
  void SetSiteRecord(const SiteRecord& record);
  void CopySiteFrom(const VHostInfo& other) { SetSiteRecord(other.record_); }

  bool IsSiteRunning() const { return engine_ != nullptr; }
  const std::shared_ptr<SiteEngine>& Engine() const { return engine_; }
  // The running engine (none: stopped) and the listeners it started without (RunService's mask);
  // an engine runs on the stored record of this moment.
  void SetEngine(std::shared_ptr<SiteEngine> engine, uint32_t missingListeners = 0);

  bool Mark() const { return mark_; }
  void SetMark(bool mark) { mark_ = mark; }

 private:
  SiteRecord record_;
  SiteRecord started_;  // the record the running engine was started with
  std::shared_ptr<SiteEngine> engine_;
  uint32_t missing_ = 0;
  bool mark_ = false;
};

struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Whether two key names are equal without regard to case.
bool SameKey(const std::string& a, const std::string& b);

class StrKeyBag : public SmartPointer {
 public:
  ~StrKeyBag() override { Clear(); }

  void Clear();
  // -1 key or object missing; 1 the key exists (nothing changes); 0 added (*index: its slot).
  int Add(const std::string& key, VHostInfo* object, size_t* index = nullptr);
  // The object with a reference, or empty.
  SmartRef<VHostInfo> Find(const std::string& key);
  // true when the key existed.
  bool Remove(const std::string& key);
  void SetAllMarks(bool value);
  size_t Count();
  SmartRef<VHostInfo> GetAt(size_t index);
  size_t Capacity();
  // Every object in the order of the keys.
  std::vector<SmartRef<VHostInfo>> InKeyOrder();

 private:
  size_t AllocSlot();
  void FreeSlot(size_t index);

  MutexSync lock_;
  std::map<std::string, size_t, KeyLess> keys_;
  std::vector<SmartRef<VHostInfo>> slots_;
  size_t used_ = 0;
};

}  // namespace pindrel
