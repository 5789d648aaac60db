// qmaildrop: puts one message read from standard input into a mailbox of a site that is not running,
// as a test and operator aid (POP3 tests need mail in a mailbox without the SMTP road).
//
//   qmaildrop [--raw] [--from LOCAL@HOST] [--copies N] MAILFOLDER MAILBOX < message
//
// MAILFOLDER is the site's mail folder (its SPOOL/ and DB/ are used). The message is stored as the
// SMTP server stores received mail: CR LF line ends, a leading "." of a line doubled, and the end
// line ".". --raw stores the input byte for byte instead (for awkward files). The message file is
// flushed to disk before its archive record and mailbox entry are written, both in one transaction;
// before it ends, the write-ahead log is folded into the database file. --copies stores the
// message N times (benchmarks). Prints each message id.
// Knowing only the folder, qmaildrop cannot tell a new site from one whose database was lost: it
// makes no database and no table. The site's database is checked first as the site start checks it
// (SiteDatabaseCheck.h), and the tables it stores into (made by the site's start or by
// `qsite add-mailbox`) must be there.
// Exit codes: 0 stored; 1 not stored (standard input cannot be read, the mailbox refused it, the
// database cannot be used, a file cannot be written: the reason on the error output); 2 usage error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DatabaseContext.h"
#include "EMailAddr.h"
#include "FileSync.h"
#include "GenericDatabase.h"
#include "MailEnvelope.h"
#include "MainMsgBase.h"
#include "MessageId.h"
#include "POBox.h"
#include "ProgramOptions.h"
#include "SiteDatabaseCheck.h"
#include "SiteFolders.h"

namespace {

const char kUsage[] = "usage: qmaildrop [--raw] [--from LOCAL@HOST] [--copies N] MAILFOLDER MAILBOX < message\n";

// A usage error: what was wrong, then the usage.
int Usage(const std::string& why) {
  std::fprintf(stderr, "qmaildrop: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// A count of copies: digits only, at least 1.
bool ParseCopies(const char* text, long& copies) {
  if (!*text) return false;
  for (const char* c = text; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  errno = 0;
  copies = std::strtol(text, nullptr, 10);
  return errno == 0 && copies >= 1;
}

// The stored form of a message given with any line ends.
std::string StoredForm(const std::string& text) {
  std::string stored;
  stored.reserve(text.size() + text.size() / 32 + 8);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    size_t stop = end;
    if (stop > pos && text[stop - 1] == '\r') --stop;
    if (text[pos] == '.') stored += '.';
    stored.append(text, pos, stop - pos);
    stored += "\r\n";
    pos = last ? end : end + 1;
  }
  return stored + ".\r\n";
}

// Writes the bytes into a new message file (another id when the name is taken) and syncs it.
bool WriteDurably(MessageId& id, const std::string& bytes) {
  const int fd = id.CreateNewFile();
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // The file's bytes and its folder entry, before any record names it.
  ok = ok && ::fsync(fd) == 0 && SyncFolder(SpoolFolder) == 0;
  ::close(fd);
  if (!ok) {
    char* path = id.FilePath();
    if (path) ::unlink(path);
    std::free(path);
  }
  return ok;
}

// The mailbox's refusal, kept for the error output.
class DropSession : public MailSession {
 public:
  void AddHostHistory(uint16_t code, const char* text) override { refusal = std::to_string(code) + " " + text; }
  std::string refusal;
};

// Writes one message file, then its archive record and the mailbox entry in one transaction, so that a
// failure leaves neither record (nor the file): 0, or the exit code.
int Store(MainMsgBase& archive, POBox& box, const std::string& stored, const EMailAddr& sender, const char* mailbox) {
  MessageId id;
  id.Generate(0x7F000001);
  if (!WriteDurably(id, stored)) {
    std::fprintf(stderr, "qmaildrop: cannot write the message file (%s): nothing stored\n", std::strerror(errno));
    return 1;
  }
  auto fail = [&](const std::string& why) {
    id.DeleteFile();
    std::fprintf(stderr, "qmaildrop: %s: nothing stored\n", why.c_str());
    return 1;
  };
  DatabaseTransaction tx;
  if (!tx.Begun()) return fail("cannot change the database: " + LastChangeTrouble(archive.TablePath()));
  MainMsgItem item;
  item.SetId(id);
  item.REFCOUNTER = 0;  // the mailbox entry takes the one reference
  if (!sender.IsEmpty()) item.SetSender(sender.LocalPart(), sender.Host());
  if (archive.AddMessage(&item) != 0) {
    const std::string why = LastChangeTrouble(archive.TablePath());
    tx.Rollback();
    return fail("cannot write the archive record: " + why);
  }
  SmartRef<DropSession> session(new DropSession());
  session->fileSize = uint32_t(stored.size());
  // The entry's change runs inside this transaction, not in a commit of its own.
  const int rc = box.DeliverToMailbox(mailbox, id, session.Get(), true,
                                      [](const std::function<int()>& change) { return change(); });
  if (rc != 0) {
    const std::string why = rc < 0 ? LastChangeTrouble(archive.TablePath()) : std::string();
    tx.Rollback();
    return fail("not delivered (" + std::to_string(rc) + ") " + session->refusal + (why.empty() ? "" : ": " + why));
  }
  if (tx.Commit() != 0) return fail("cannot commit the records: " + LastChangeTrouble(archive.TablePath()));
  char text[32];
  std::printf("%s\n", id.Format(text));
  return 0;
}

// The whole of standard input: 0, or -1 with errno when it cannot be read to its end.
int ReadInput(std::string& input) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    input.append(buffer, size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  long copies = 1;
  EMailAddr sender;
  static constexpr ProgramOption kOptions[] = {
      {"--raw", ""}, {"--from", "LOCAL@HOST", true}, {"--copies", "a number"}};
  const std::vector<std::string> words(argv + 1, argv + argc);
  size_t at = 0;
  while (at < words.size() && IsOptionWord(words[at])) {
    const OptionWord option = ReadOptionWord(words, at, kOptions);
    if (option.kind == OptionWord::kHelp) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (option.kind != OptionWord::kOption) return Usage(option.why);
    if (option.name == "--raw") {
      raw = true;
    } else if (option.name == "--from") {
      if (!option.value.empty() && sender.ParseAddress(option.value.c_str()) != EMailAddr::PathOk)
        return Usage("--from " + option.value + ": not an address");
    } else if (!ParseCopies(option.value.c_str(), copies)) {
      return Usage("--copies " + option.value + ": a number from 1 up");
    }
  }
  if (words.size() - at < 2) return Usage("MAILFOLDER and MAILBOX are needed");
  if (words.size() - at > 2) return Usage("unexpected argument " + words[at + 2]);
  const char* mailbox = words[at + 1].c_str();

  SetSiteFolders(words[at].c_str());
  GenericDatabase::SetTableFolder(DBFolder.c_str());
  MainMsgBase archive;
  POBox box;
  const std::vector<GenericDatabase*> tables{&archive, &box.Users(), &box.Entries()};
  SiteDatabaseUse use;
  use.kind = SiteDatabaseUse::kFolderOnly;
  if (const std::string refused = CheckSiteDatabase(tables, use); !refused.empty()) {
    std::fprintf(stderr, "qmaildrop: %s\n", refused.c_str());
    return 1;
  }
  if (!CreateServerFolders()) {
    std::fprintf(stderr, "qmaildrop: cannot create the folders below %s\n", MailFolder.c_str());
    return 1;
  }
  std::string why;
  if (GenericDatabase::OpenOrCreateTables(tables, &why, false) != 0) {
    std::fprintf(stderr, "qmaildrop: %s\n", why.c_str());
    return 1;
  }
  box.SetArchive(&archive);

  std::string input;
  if (ReadInput(input) != 0) {
    std::fprintf(stderr, "qmaildrop: cannot read the message from standard input (%s): nothing stored\n",
                 std::strerror(errno));
    return 1;
  }
  const std::string stored = raw ? input : StoredForm(input);
  int result = 0;
  for (long copy = 0; copy < copies && result == 0; ++copy) result = Store(archive, box, stored, sender, mailbox);
  // The records go into the database file itself before the program ends, so that a copy of the file
  // alone (a backup, a restore that removes the write-ahead log) holds them.
  if (XbaseEngine::Checkpoint(CurrentDatabaseContext()->kit, archive.TablePath().c_str()) != 0 && result == 0) {
    std::fprintf(stderr, "qmaildrop: the message is stored, but the database's write-ahead log could not be "
                         "folded into its file: %s\n", LastChangeTrouble(archive.TablePath()).c_str());
  }
  return result;
}
