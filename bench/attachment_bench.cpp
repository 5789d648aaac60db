// Benchmark of attachment removal on a message of many small parts: the walk over every part
// (CollectParts in memory) and the removal from a message file when every named part matches and when
// only the last one does. Usage: attachment_bench [parts] [folder]; prints one line per phase with
// the parts found or removed, the time and the file's size before and after.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchArgs.h"
#include "MIMEPart.h"
#include "Ostrel/delivery/MailAttachments.h"

namespace {

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// A multipart/mixed message of one text part and `parts` named parts; the named part i is called
// "p<i>.exe" when every part or i is the last, "p<i>.txt" otherwise.
std::string Message(int parts, bool everyPart) {
  std::string text = "Subject: many\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
  text += "--b\r\nContent-Type: text/plain\r\n\r\nkept\r\n";
  for (int i = 0; i < parts; ++i) {
    const char* ext = everyPart || i == parts - 1 ? ".exe" : ".txt";
    text += "--b\r\nContent-Type: application/octet-stream; name=\"p" + std::to_string(i) + ext + "\"\r\n\r\nAAAA\r\n";
  }
  text += "--b--\r\n";
  return text;
}

uint64_t FileSize(const std::string& path) {
  std::error_code e;
  const auto size = std::filesystem::file_size(path, e);
  return e ? 0 : uint64_t(size);
}

void Remove(const std::string& folder, const char* label, int parts, bool everyPart) {
  const std::string path = folder + "/message.eml";
  {
    const std::string text = Message(parts, everyPart);
    std::ofstream(path, std::ios::binary) << text;
  }
  MailAttachments attachments;
  attachments.SetRemovePatterns("*.exe");
  const uint64_t before = FileSize(path);
  const auto start = std::chrono::steady_clock::now();
  const int rc = attachments.RemoveAttachments(path.c_str());
  const double ms = Millis(start);
  std::printf("remove %-5s %7d parts: %9.1f ms, file %llu -> %llu bytes (result %d)\n", label, parts, ms,
              (unsigned long long)before, (unsigned long long)FileSize(path), rc);
}

}  // namespace

int main(int argc, char** argv) {
  const BenchArgs args(argc, argv, "attachment_bench [parts] [folder]   (defaults 100000, a new folder)", 2);
  const int parts = int(args.Number(1, 100000, 1, 10000000));
  std::string folder;
  if (argc > 2) {
    folder = argv[2];
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "attachbench.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "cannot make a folder in %s\n", std::filesystem::temp_directory_path().c_str());
      return 1;
    }
    folder = tmpl;
  }

  const std::string text = Message(parts, true);
  std::vector<CollectedPart> found;
  const auto start = std::chrono::steady_clock::now();
  MailAttachments::CollectParts(0, kMaxMIMEDepth, text.data(), text.data(), text.data() + text.size(), {"*.EXE"},
                                found);
  std::printf("collect      %7d parts: %9.1f ms, %zu found, message %zu bytes\n", parts, Millis(start), found.size(),
              text.size());
  Remove(folder, "all", parts, true);
  Remove(folder, "last", parts, false);
  if (argc <= 2) std::filesystem::remove_all(folder);
  return 0;
}
