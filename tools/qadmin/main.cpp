// qadmin: the administration client on the command line, over the console's ServerStub.
//
//   qadmin [--host H] [--port P] [--key-file F] [--password-file F] COMMAND ...
//
// The administration password comes from --password-file or QUORVEX_ADMIN_PASSWORD, never from the
// command line; the link key from --key-file, else the installation's key file under QUORVEX_ROOT.
// Exit status: 0 done, 1 the server refused, 2 a usage, connection or protocol error. The commands
// live in one file per subject (*Commands.cpp), each registering itself in the command table.
#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Brondel/client/ServerStub.h"
#include "InstallationKeys.h"
#include "QadminCommand.h"

using namespace qadmin;

namespace {

constexpr int kConnectAttempts = 10;

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "2417";
  std::string keyFile;
  std::string passwordFile;
  std::vector<std::string> args;  // command and its arguments
};

bool ReadPasswordFile(const std::string& path, std::string& password) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--host") {
      if (!value(o.host)) return Fail(kFailed, "--host needs a value");
    } else if (a == "--port") {
      if (!value(o.port)) return Fail(kFailed, "--port needs a value");
    } else if (a == "--key-file") {
      if (!value(o.keyFile)) return Fail(kFailed, "--key-file needs a value");
    } else if (a == "--password-file") {
      if (!value(o.passwordFile)) return Fail(kFailed, "--password-file needs a value");
    } else if (a == "-h" || a == "--help") {
      std::fputs(Usage().c_str(), stdout);
      return kDone;
    } else if (a.rfind("--", 0) == 0) {
      return Fail(kFailed, "unknown option " + a + "\n" + Usage());
    } else {
      break;
    }
  }
  for (; i < argc; ++i) o.args.emplace_back(argv[i]);
  if (o.args.empty()) return Fail(kFailed, std::string("no command\n") + Usage());
  const Command* command = Find(o.args[0]);
  if (!command) return Fail(kFailed, "unknown command " + o.args[0] + "\n" + Usage());

  std::string password;
  if (!o.passwordFile.empty()) {
    if (!ReadPasswordFile(o.passwordFile, password)) return Fail(kFailed, "cannot read " + o.passwordFile);
  } else if (!Env("QUORVEX_ADMIN_PASSWORD", password)) {
    return Fail(kFailed, "no administration password: use --password-file or QUORVEX_ADMIN_PASSWORD");
  }

  uint8_t key[kInstallationKeySize] = {};
  std::string error;
  const std::string keyFile = o.keyFile.empty() ? InstallationKeyFilePath() : o.keyFile;
  if (ReadAdministrationLinkKey(keyFile, key, &error) != 0) return Fail(kFailed, error);

  ServerStub stub(key);
  explicit_bzero(key, sizeof key);
  stub.SetVersionMismatchHandler([] {
    std::fprintf(stderr, "qadmin: Remote server is running a different version from expected.\n");
  });
  const std::string address = o.host + ":" + o.port;
  // The site serves one administration session at a time and closes a second connection without
  // a word; one that ended just now may still hold the place for a moment, so try a few times.
  int connected = -1;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    connected = stub.Connect(address.c_str(), password.c_str());
    if (connected == 0 || stub.ServerVersion() != 0 || stub.LastStatus() != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (connected != 0) {
    if (connected == ServerStub::kVersionMismatch) return kFailed;
    if (stub.LastStatus() != 0) {
      return Fail(kRefused, stub.LastStatus() == 2 ? "login refused: wrong password"
                                                   : "login refused by the server");
    }
    if (stub.ServerVersion() != 0) {
      return Fail(kFailed, "the server closed the connection at the login (is the link key right?)");
    }
    return Fail(kFailed, "cannot reach the administration port " + address +
                             " (or another administration session is open)");
  }
  Context context{stub, o.args, password};
  const int rc = command->run(context);
  explicit_bzero(password.data(), password.size());
  stub.EndSession();
  stub.Close();
  return rc;
}
