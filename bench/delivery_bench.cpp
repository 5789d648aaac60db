// Benchmark of outbound delivery: the sender drains an in-memory queue of jobs through its delivery
// sessions, (1) delivered locally, (2) sent to a sink SMTP server on a loopback address of its own
// (port 25, so it needs root) as the smart host; (3) drains the jobs of a real message store (each due
// job taken and finished durably, its local delivery a stand-in that only says delivered), and twice
// more with a real mailbox add (its job's finish a commit of its own, then joined to the add), with
// the store's commits per job. Usage: delivery_bench [jobs] [IssueRate]; prints jobs per second for each
// phase.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchArgs.h"
#include "DatabaseContext.h"
#include "GenericDatabase.h"
#include "GroupCommit.h"
#include "MainMsgBase.h"
#include "MainMsgService.h"
#include "POBox.h"
#include "Ostrel/delivery/DaemonMessage.h"
#include "Ostrel/delivery/DeliveryServices.h"
#include "Ostrel/delivery/SMTPSender.h"
#include "MailEnvelope.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "SendToList.h"
#include "SiteFolders.h"
#include "StoredCipher.h"
#include "ThreadObject.h"
#include "UserBase.h"

namespace {

// Delivery services for the in-memory phases: hands out `jobs` identical jobs from a counter,
// counts finishes and failures, and answers every site question with a fixed value.
class BenchSite : public DeliveryServices {
 public:
  explicit BenchSite(uint32_t jobs, bool local) : m_next(0), m_jobs(jobs), m_local(local) {
    settings = std::make_shared<VirtualAgentParameters>();
    settings->SetDefaults();
  }
  std::shared_ptr<const VirtualAgentParameters> Settings() override { return settings; }
  int TakeNextDueJob(MailSession& s) override {
    // fetch_add lets concurrent delivery sessions take jobs without handing any number out twice.
    // Returning 1 means no job is left, and job ids start at 1.
    const uint32_t n = m_next.fetch_add(1);
    if (n >= m_jobs) return 1;
    s.jobId = n + 1;
    // Every job names the same message id and the same sender.
    s.id = MessageId(1, 2, 3);
    s.sender.Set("alice", "local.test");
    s.receiver.Set("bob", m_local ? "local.test" : "remote.example");
    s.storedReceiver = s.receiver;
    return 0;
  }
  int TakeNextJob(MailSession& s) override { return TakeNextDueJob(s); }
  // Drain waits until finished plus failed reaches the job count, so every job must end in one of
  // these two counters.
  int RescheduleJob(MailSession&) override { ++failed; return 0; }
  int FinishJob(MailSession&) override { ++finished; return 0; }
  // Returns 1 once every job has been handed out; until then it reports the current time as due,
  // so the sender keeps taking jobs.
  int NextDueTime(SYSTEMTIME* t) override {
    if (m_next.load() >= m_jobs) return 1;  // every job handed out
    GetLocalTime(t);
    return 0;
  }
  int StoreNotice(DaemonMessage&) override { return 0; }
  // Returns 1 only for local.test, so local-phase jobs are delivered here and jobs to
  // remote.example go out over SMTP.
  int DeliverIfLocal(const char* domain, MailSession&) override {
    return domain && std::strcmp(domain, "local.test") == 0 ? 1 : 0;
  }
  bool IsLocalAddress(uint32_t) override { return false; }
  bool IsLocalDomain(const EMailAddr&) override { return true; }
  uint32_t PrimaryLocalAddress() override { return 0; }
  bool CanDial() override { return false; }
  int QueueUpstream(MailSession&) override { return -1; }
  int Unsubscribe(const char*, const EMailAddr&) override { return 1; }
  StatisticCounter* DeliveryCounter() override { return nullptr; }
  uint16_t CurrentHour() override { return 0; }

  std::shared_ptr<VirtualAgentParameters> settings;
  std::atomic<uint32_t> finished{0}, failed{0};

 private:
  // Counts the jobs handed out. It is atomic because sessions take jobs concurrently while
  // NextDueTime reads it.
  std::atomic<uint32_t> m_next;
  uint32_t m_jobs;
  bool m_local;
};

// The jobs of a real message store; local delivery says delivered at once, or with a post office
// puts the message into a mailbox of it, with the job's finish joined to the mailbox add or not.
class StoreBenchSite : public BenchSite {
 public:
  // Passes 0 jobs to the base, whose own counter goes unused because every take and due-time call
  // here goes to the store.
  explicit StoreBenchSite(MainMsgService& store, POBox* postOffice = nullptr, bool joined = false)
      : BenchSite(0, true), m_store(store), m_postOffice(postOffice), m_joined(joined) {}
  int DeliverIfLocal(const char* domain, MailSession& job) override {
    const int local = BenchSite::DeliverIfLocal(domain, job);
    // Without a post office a local job counts as delivered with no mailbox add. With one, a
    // failed add returns 7.
    if (!local || !m_postOffice) return local;
    return m_postOffice->DeliverToMailbox("bob", job.id, &job, true) == 0 ? 1 : 7;
  }
  int DeliverIfLocalAndFinish(const char* domain, MailSession& job, bool* done) override {
    *done = false;
    // When not joined, done stays false and the job is finished by its own FinishJob commit.
    if (!m_joined) return DeliverIfLocal(domain, job);
    const int local = BenchSite::DeliverIfLocal(domain, job);
    if (!local) return local;
    // The lambda captures job and done by reference. DeliverToMailbox hands it the add, and the
    // store's FinishJobWith finishes the job together with that add, setting done when it does.
    const int rc = m_postOffice->DeliverToMailbox("bob", job.id, &job, true, [&](const std::function<int()>& add) {
      return m_store.FinishJobWith(job, add, done);
    });
    // The joined finish is counted here, and only when done was set.
    if (*done) ++finished;
    return rc == 0 ? 1 : 7;
  }
  int TakeNextDueJob(MailSession& s) override { return m_store.TakeNextDueJob(s); }
  int TakeNextJob(MailSession& s) override { return m_store.TakeNextJob(s); }
  int TakeJobs(std::vector<SmartRef<MailSession>>& jobs, size_t most, bool due) override {
    return m_store.TakeJobs(jobs, most, due);
  }
  int RescheduleJob(MailSession& s) override {
    ++failed;
    return m_store.RescheduleJob(s);
  }
  int FinishJob(MailSession& s) override {
    // Only a successful finish counts toward the total that Drain waits for.
    const int rc = m_store.FinishJob(s);
    if (rc == 0) ++finished;
    return rc;
  }
  int NextDueTime(SYSTEMTIME* t) override { return m_store.NextDueTime(t); }

 private:
  MainMsgService& m_store;
  POBox* m_postOffice;
  bool m_joined;
};

// A minimal SMTP sink: every command gets its success reply, every message "250".
class Sink {
 public:
  // Tries up to 20 random loopback addresses, 127.20-219.x.2-241, binding port 25 on each. Binding
  // a port below 1024 needs root, so failure makes main skip the remote phase.
  bool Start(std::string& address) {
    std::mt19937 rng(std::random_device{}());
    for (int i = 0; i < 20 && m_fd < 0; ++i) {
      address = "127." + std::to_string(20 + rng() % 200) + "." + std::to_string(rng() % 256) + "." +
                std::to_string(2 + rng() % 240);
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(25);
      a.sin_addr.s_addr = inet_addr(address.c_str());
      // On success the listening socket is kept and the loop ends; otherwise it is closed and
      // another address is tried.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 128) == 0)
        m_fd = fd;
      else
        ::close(fd);
    }
    if (m_fd < 0) return false;
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  // Sets the stop flag, then shutdown makes the blocked accept in Run fail so its thread ends. The
  // accepting thread is joined before the sessions, so m_sessions no longer changes while they are
  // joined.
  void Stop() {
    m_stop = true;
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    for (std::thread& t : m_sessions) t.join();
    ::close(m_fd);
  }

 private:
  // Each accepted connection gets its own thread, kept in m_sessions for Stop to join; a session
  // ends when its client closes.
  void Run() {
    while (!m_stop) {
      int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      m_sessions.emplace_back([c] { Serve(c); });
    }
  }
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and (void)! discards the result.
  static void Say(int fd, const char* text) { (void)!::send(fd, text, std::strlen(text), MSG_NOSIGNAL); }
  static void Serve(int fd) {
    Say(fd, "220 sink\r\n");
    std::string pending;
    bool data = false;
    char buf[16384];
    for (;;) {
      // Bytes collect in pending and are split on LF, so a command split across reads, or several
      // commands in one read, are each answered once.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, size_t(n));
      size_t lf;
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Inside DATA every line is swallowed until a line holding only ".", which ends the
        // message and is answered with 250.
        if (data) {
          if (line == ".") data = false, Say(fd, "250 queued\r\n");
          continue;
        }
        // rfind(…, 0) == 0 tests for a prefix. QUIT gets 221, but the connection stays open until
        // the client closes it.
        if (line.rfind("DATA", 0) == 0) data = true, Say(fd, "354 go\r\n");
        else if (line.rfind("QUIT", 0) == 0) Say(fd, "221 bye\r\n");
        else Say(fd, "250 ok\r\n");
      }
    }
    ::close(fd);
  }
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::vector<std::thread> m_sessions;
};

// Stores `jobs` messages (files and records) with one pending job each to bob@local.test, in one
// transaction (their storing is not timed): 0 or 1.
int StoreJobs(MainMsgBase& archive, SendToList& queue, uint32_t jobs, uint32_t seed) {
  EMailAddr from, to;
  from.Set("alice", "remote.example");
  to.Set("bob", "local.test");
  // Every file, record and job is stored under one transaction, committed at the end; any failure
  // returns 1 before the commit.
  DatabaseTransaction tx;
  for (uint32_t i = 0; i < jobs; ++i) {
    MessageId id;
    // Ids come from seed + i, and main advances the seed by jobs each round, so no two rounds
    // share a message id.
    id.Generate(seed + i);
    char* path = id.FilePath();
    // Writes a small message at the id's own path; the path string from FilePath is released with
    // free.
    if (FILE* f = std::fopen(path, "wb")) {
      std::fputs("Subject: benchmark\r\n\r\nbody\r\n", f);
      std::fclose(f);
    }
    std::free(path);
    SmartRef<MainMsgItem> item(new MainMsgItem());
    item->SetId(id);
    item->REFCOUNTER = 1;
    item->SetSender("alice", "remote.example");
    item->SetCheck('A');
    if (archive.AddMessage(item.Get()) != 0 || queue.AddJob(id, SendToList::kPending, from, to, 0, 0, nullptr, 4) != 0) {
      std::fprintf(stderr, "cannot store job %u\n", i);
      return 1;
    }
  }
  return tx.Commit() == 0 ? 0 : 1;
}

// Runs one sender until every job is finished or failed, polling each millisecond, and returns the
// elapsed seconds. The sender is then stopped and its thread is given up to 10000 to end.
double Drain(BenchSite& site, uint32_t jobs, int32_t issueRate) {
  SmartRef<SMTPSender> sender(new SMTPSender(site));
  sender->SetStartDelay(0);
  // The bound on the sender is derived from issueRate by SMTPSender::BoundFor, and main prints it
  // with the local result.
  sender->SetMaximum(SMTPSender::BoundFor(issueRate));
  const auto start = std::chrono::steady_clock::now();
  sender->Start();
  while (site.finished + site.failed < jobs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sender->Stop();
  if (auto h = sender->ThreadHandle()) h->Wait(10000);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "delivery_bench [jobs] [issue-rate]   (defaults 2000 200)", 2);
  const uint32_t jobs = uint32_t(args.Number(1, 2000, 1, 10000000));
  const int32_t issueRate = int32_t(args.Number(2, 200, 1, 1000));
  // mkdtemp rewrites XXXXXX in place, so the template must be a writable array.
  char folder[] = "/tmp/qv-delivery-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  SetSiteFolders(folder);
  CreateServerFolders();
  GenericDatabase::SetTableFolder(DBFolder.c_str());
  {
    // The spool message read by the in-memory phases: a subject, 40 body lines and a closing dot
    // line.
    FILE* f = std::fopen((SpoolFolder + "B000000010000000200000003.EML").c_str(), "wb");
    std::fputs("Subject: benchmark\r\n\r\n", f);
    for (int i = 0; i < 40; ++i) std::fputs("a line of the body that is about as long as mail lines are\r\n", f);
    std::fputs(".\r\n", f);
    std::fclose(f);
  }
  {
    BenchSite local(jobs, true);
    const double s = Drain(local, jobs, issueRate);
    std::printf("local: %u jobs in %.2f s, %.0f jobs/s (bound %u)\n", jobs, s, jobs / s,
                SMTPSender::BoundFor(issueRate));
  }
  {
    MainMsgBase archive;
    SendToList queue;
    POBox postOffice;
    // Each table is opened, or else created and then opened.
    for (GenericDatabase* t : std::initializer_list<GenericDatabase*>{&archive, &queue})
      if (t->Open() != 0 && (t->Create() != 0 || t->Open() != 0)) {
        std::fprintf(stderr, "cannot open the tables in %s\n", folder);
        return 1;
      }
    // The account's password is kept enciphered: a key of the bench's own.
    uint8_t keys[StoredCipher::ContextCount][StoredCipher::KeySize];
    for (int k = 0; k < StoredCipher::ContextCount; ++k)
      for (size_t i = 0; i < StoredCipher::KeySize; ++i) keys[k][i] = uint8_t(5 * k + i);
    StoredCipher::Init(keys);
    SmartRef<UserItem> account(new UserItem());
    account->user = strdup("bob");
    account->password = strdup("pw");
    if (postOffice.Open() != 0 || postOffice.AddAccount(account.Get()) != 0) {
      std::fprintf(stderr, "cannot open the post office in %s\n", folder);
      return 1;
    }
    postOffice.SetArchive(&archive);
    // The store works over the archive and queue tables, and each round adds its own jobs to those
    // same tables.
    MainMsgService store(archive, queue);
    // Three rounds over a queue of their own each: the stand-in delivery, then a real mailbox add
    // with the finish as a commit of its own, and joined to the add.
    const struct {
      const char* name;
      POBox* postOffice;
      bool joined;
    } rounds[] = {{"store", nullptr, false}, {"mailbox, two commits", &postOffice, false},
                  {"mailbox, one commit", &postOffice, true}};
    uint32_t seed = 0x0D000000u;
    for (const auto& round : rounds) {
      if (StoreJobs(archive, queue, jobs, seed) != 0) return 1;
      seed += jobs;
      StoreBenchSite site(store, round.postOffice, round.joined);
      // The group-commit counters are read on both sides of the drain; their differences divided
      // by jobs give commits and changes per job.
      const GroupCommit::Totals before = GroupCommit::Counters();
      const double s = Drain(site, jobs, issueRate);
      const GroupCommit::Totals after = GroupCommit::Counters();
      std::printf("%s: %u jobs taken, delivered and finished in %.2f s, %.0f jobs/s, %.2f commits and %.2f changes "
                  "per job\n",
                  round.name, jobs, s, jobs / s, double(after.groups - before.groups) / jobs,
                  double(after.changes - before.changes) / jobs);
    }
    ReleaseDatabaseContext();
  }
  Sink sink;
  std::string address;
  if (!sink.Start(address)) {
    std::printf("remote: skipped (port 25 on a loopback address needs root)\n");
  } else {
    BenchSite remote(jobs, false);
    remote.settings->OperatingMode = 2;
    // The sink's address becomes the outgoing SMTP host, and strdup gives the settings their own
    // copy.
    remote.settings->OutgoingSMTP = strdup(address.c_str());
    const double s = Drain(remote, jobs, issueRate);
    std::printf("remote: %u jobs to %s:25 in %.2f s, %.0f jobs/s, %u failed\n", jobs, address.c_str(), s,
                jobs / s, remote.failed.load());
    sink.Stop();
  }
  // Removes the whole site folder, including the tables and spool files the rounds created.
  std::filesystem::remove_all(folder);
  return 0;
}
