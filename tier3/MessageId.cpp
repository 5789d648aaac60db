// Message identity: generation, the file name forms, the file's size and its deletion, and the
// scopes that hold deletions back until their transaction has committed.
#include "MessageId.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "Pause.h"
#include "RandomNumber.h"
#include "SiteFolders.h"
#include "SystemTime.h"
#include "TextUtil.h"
#include "TraceLog.h"

namespace {

std::mutex gGeneratorLock;
uint16_t gGeneratorCounter = 0;

std::atomic<MessageFileUnlinkFn> gUnlink{nullptr};

constexpr int kDeleteTries = 5;
constexpr uint32_t kDeleteRetryMs = 768;

thread_local MessageFileDeletions* tInnermostScope = nullptr;

// Files removed after their deletion's commit, whose deletion notes a later change drops.
std::mutex gRemovedLock;
std::vector<MessageId> gRemoved;

bool IsBusyError(int error) { return error == EACCES || error == EPERM || error == EBUSY; }

int RemoveFile(const char* path) {
  MessageFileUnlinkFn fn = gUnlink.load(std::memory_order_acquire);
  return fn ? fn(path) : ::unlink(path);
}

}  // namespace

void SetMessageFileUnlink(MessageFileUnlinkFn fn) { gUnlink.store(fn, std::memory_order_release); }

MessageId& MessageId::Generate(uint32_t seed) {
  do {
    const uint32_t r = MessageIdRandom.Next();
    SYSTEMTIME now;
    uint16_t n;
    {
      std::lock_guard<std::mutex> hold(gGeneratorLock);
      GetLocalTime(&now);
      n = ++gGeneratorCounter;
    }
    std::tm local{};
    local.tm_year = now.wYear - 1900;
    local.tm_mon = now.wMonth - 1;
    local.tm_mday = now.wDay;
    local.tm_hour = now.wHour;
    local.tm_min = now.wMinute;
    local.tm_sec = now.wSecond;
    MSGID1 = ApopSecondsSince1980(local);
    MSGID2 = seed ^ (r >> 16);
    MSGID3 = (r << 16) | n;
  } while (IsNull());
  return *this;
}

char* MessageId::FilePath() const {
  const size_t size = SpoolFolder.size() + 30;
  char* path = static_cast<char*>(std::malloc(size));
  if (!path) return nullptr;
  std::snprintf(path, size, "%sB%08X%08X%08X.EML", SpoolFolder.c_str(), MSGID1, MSGID2, MSGID3);
  return path;
}

int MessageId::CreateNewFile() {
  // A clash needs the same second, counter and 32 random bits: a second try practically never
  // clashes again. The bound only keeps a folder full of such names from holding the caller forever.
  constexpr int kTries = 64;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    HeapText path(FilePath());
    if (!path) {
      errno = ENOMEM;
      return -1;
    }
    const int fd = ::open(path.get(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
    char text[32];
    TraceLog(TRACE_CORE, TRACE_WARNING, "Message file <%s> exists: the new message takes another id", Format(text));
    Generate(MSGID2);
  }
  errno = EEXIST;
  return -1;
}

FILE* MessageId::CreateNewStream(const char* mode) {
  const int fd = CreateNewFile();
  if (fd < 0) return nullptr;
  FILE* file = ::fdopen(fd, mode);
  if (!file) {
    const int error = errno;
    ::close(fd);
    HeapText path(FilePath());
    if (path) ::unlink(path.get());
    errno = error;
  }
  return file;
}

char* MessageId::Format(char* buffer) const {
  std::snprintf(buffer, 25, "%08X%08X%08X", MSGID1, MSGID2, MSGID3);
  return buffer;
}

uint64_t MessageId::FileSize() const {
  HeapText path(FilePath());
  if (!path) return 0;
  struct stat st;
  if (::stat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return uint64_t(st.st_size);
}

bool MessageId::DeleteFile() const {
  HeapText path(FilePath());
  if (!path) return false;
  for (int attempt = 1;; ++attempt) {
    if (RemoveFile(path.get()) == 0) {
      TraceLog(TRACE_CORE, TRACE_DETAIL, "Delete %s", path.get());
      return true;
    }
    const int error = errno;
    TraceLog(TRACE_CORE, TRACE_ERROR, "Delete %s failed (%x)", path.get(), unsigned(error));
    if (!IsBusyError(error)) return error == ENOENT;
    // A stop wakes the pause: the remaining tries are given up (a file whose deletion was committed
    // keeps its deletion note, and the next start removes it).
    if (!SystemPause(kDeleteRetryMs) || attempt >= kDeleteTries) return false;
  }
}

void MessageId::DeleteFileAfterCommit() const {
  if (MessageFileDeletions* scope = MessageFileDeletions::Current())
    scope->Add(*this);
  else
    DeleteFile();
}

MessageFileDeletions::MessageFileDeletions() : m_outer(tInnermostScope) { tInnermostScope = this; }

MessageFileDeletions::~MessageFileDeletions() {
  // Scopes end in the reverse order of their making on one thread.
  if (tInnermostScope == this) tInnermostScope = m_outer;
}

MessageFileDeletions* MessageFileDeletions::Current() { return tInnermostScope; }

void MessageFileDeletions::Add(const MessageId& id) {
  if (!id.IsNull()) m_ids.push_back(id);
}

void MessageFileDeletions::Committed() {
  std::vector<MessageId> ids;
  ids.swap(m_ids);
  if (m_outer) {
    m_outer->m_ids.insert(m_outer->m_ids.end(), ids.begin(), ids.end());
    return;
  }
  std::vector<MessageId> removed;
  for (const MessageId& id : ids)
    if (id.DeleteFile()) removed.push_back(id);
  GiveBackRemoved(removed);
}

void MessageFileDeletions::TakeRemoved(std::vector<MessageId>& ids) {
  std::lock_guard<std::mutex> hold(gRemovedLock);
  ids.clear();
  ids.swap(gRemoved);
}

void MessageFileDeletions::GiveBackRemoved(const std::vector<MessageId>& ids) {
  if (ids.empty()) return;
  std::lock_guard<std::mutex> hold(gRemovedLock);
  for (const MessageId& id : ids)
    if (gRemoved.size() < kRemovedKept) gRemoved.push_back(id);
}

int MessageTransaction::Commit() {
  const int result = m_transaction.Commit();
  if (result == 0)
    m_files.Committed();
  else
    m_files.Discard();
  return result;
}

int MessageTransaction::Rollback() {
  m_files.Discard();
  return m_transaction.Rollback();
}
