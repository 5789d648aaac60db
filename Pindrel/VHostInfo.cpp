// VHostInfo and StrKeyBag: the site holders and their bag.
#include "Pindrel/VHostInfo.h"

#include <strings.h>

namespace pindrel {

SiteRecord VHostInfo::Record() const {
  // A stopped site's stored record has Running 0, because SetSiteRecord clears it.
  if (!engine_) return record_;
  SiteRecord r = started_;
  // A mask of 2 gives 1 | 2 << 1 = 5, and 0x80000005 once the stored record differs from the
  // started one.
  r.running = RunningValue(missing_) | (started_ == record_ ? 0 : kRecordChangedFlag);
  return r;
}

void VHostInfo::SetEngine(std::shared_ptr<SiteEngine> engine, uint32_t missingListeners) {
  engine_ = std::move(engine);
  missing_ = engine_ ? missingListeners : 0;
  // The started record is a snapshot of the stored one at this call; clearing the engine also
  // clears the mask and the snapshot.
  started_ = engine_ ? record_ : SiteRecord();
}

void VHostInfo::SetSiteRecord(const SiteRecord& record) {
  record_ = record;
  record_.running = 0;
  mark_ = false;
}

// Case-folded order and equality make "VhA" and "vha" one key, so a second Add with either returns
// 1.
bool KeyLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool SameKey(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

void StrKeyBag::Clear() {
  AutoLock lock(lock_);
  keys_.clear();
  slots_.clear();
  used_ = 0;
}

int StrKeyBag::Add(const std::string& key, VHostInfo* object, size_t* index) {
  if (key.empty() || !object) return -1;
  AutoLock lock(lock_);
  // A duplicate is refused before a slot is taken, so used_ does not change.
  if (keys_.count(key)) return 1;
  size_t slot = AllocSlot();
  keys_.emplace(key, slot);
  slots_[slot] = SmartRef<VHostInfo>::Share(object);
  if (index) *index = slot;
  return 0;
}

SmartRef<VHostInfo> StrKeyBag::Find(const std::string& key) {
  AutoLock lock(lock_);
  auto it = keys_.find(key);
  return it == keys_.end() ? SmartRef<VHostInfo>() : slots_[it->second];
}

bool StrKeyBag::Remove(const std::string& key) {
  AutoLock lock(lock_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return false;
  size_t slot = it->second;
  keys_.erase(it);
  FreeSlot(slot);
  return true;
}

void StrKeyBag::SetAllMarks(bool value) {
  AutoLock lock(lock_);
  for (auto& slot : slots_)
    if (slot) slot->SetMark(value);
}

size_t StrKeyBag::Count() {
  AutoLock lock(lock_);
  return keys_.size();
}

// The index is a slot, not a position among keys: a freed slot gives an empty reference.
SmartRef<VHostInfo> StrKeyBag::GetAt(size_t index) {
  AutoLock lock(lock_);
  return index < slots_.size() ? slots_[index] : SmartRef<VHostInfo>();
}

size_t StrKeyBag::Capacity() {
  AutoLock lock(lock_);
  return slots_.size();
}

std::vector<SmartRef<VHostInfo>> StrKeyBag::InKeyOrder() {
  AutoLock lock(lock_);
  std::vector<SmartRef<VHostInfo>> out;
  for (const auto& [key, slot] : keys_) out.push_back(slots_[slot]);
  return out;
}

// The lowest empty slot is reused before the vector grows. With slots 0 to 2 filled and 1 freed,
// the next Add takes slot 1. used_ counts filled slots.
size_t StrKeyBag::AllocSlot() {
  ++used_;
  for (size_t i = 0; i < slots_.size(); ++i)
    if (!slots_[i]) return i;
  slots_.emplace_back();
  return slots_.size() - 1;
}

void StrKeyBag::FreeSlot(size_t index) {
  slots_[index].Reset();
  // The vector is emptied only when the last filled slot goes, so Capacity then reads 0; otherwise
  // freed slots stay as holes.
  if (--used_ == 0) slots_.clear();
}

}  // namespace pindrel
