// ClientThread_SMTP: AUTH LOGIN: the user name and password in Base64, checked against the site's
// accounts; a login makes the session's class the authenticated one.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "Base64.h"
#include "POBox.h"
#include "TextUtil.h"
#include "Ostrel/server/ClientThread_SMTP.h"

namespace {
constexpr char kInternalError[] = "Requested command terminated by internal processing error";
}  // namespace

int ClientThread_SMTP::OnAuth(const char* args) {
  // One login per session: a second AUTH, whatever its outcome would be, never changes the user.
  if (!m_authUser.empty()) return ReplyError(503, "Improper command sequence");
  char mechanism[251];
  size_t position = 0;
  if (ScanWord(args, &position, mechanism, sizeof mechanism) != 0 || strcasecmp(mechanism, "LOGIN") != 0)
    return ReplyCode(504, "Unrecognized authentication type");

  // A credentials line the command loop would refuse (cut, or holding a NUL or a bare CR) fails
  // the login: its text is not what the client sent as one line.
  bool refused = false;
  std::string user;
  const char* rest = SkipBlanks(args + position);
  if (*rest) {
    char initial[256];
    std::snprintf(initial, sizeof initial, "%s", rest);
    TrimRight(initial);
    user = initial;
  } else {
    if (Reply("334 VXNlcm5hbWU6") < 0) return kEndSession;
    const int n = ReadCommandLine();
    if (n == -1) return kEndSession;
    refused = CommandLineRefused(m_line, n);
    user = m_line;
  }
  if (Reply("334 UGFzc3dvcmQ6") < 0) return kEndSession;
  const int n = ReadCommandLine();
  if (n == -1) return kEndSession;
  refused = refused || CommandLineRefused(m_line, n);
  std::string password = m_line;
  std::memset(m_line, 0, sizeof m_line);

  auto decode = [](const std::string& text, std::string& out) {
    std::string buffer(Base64DecodedSizeOf(text.c_str()), '\0');
    const int length = Base64Decode(text.c_str(), reinterpret_cast<uint8_t*>(buffer.data()));
    if (length < 0) return false;
    out.assign(buffer.data(), static_cast<size_t>(length));
    return out.find('\0') == std::string::npos;
  };
  std::string name;
  std::string secret;
  int rc = 1;
  const LoginRefusalPause refusal;
  if (!refused && decode(user, name) && decode(password, secret)) rc = m_services->Authenticate(name.c_str(), secret.c_str());
  std::fill(secret.begin(), secret.end(), '\0');
  std::fill(password.begin(), password.end(), '\0');
  if (rc < 0) {
    ReplyCode(451, kInternalError);
    return kEndSession;
  }
  if (rc != 0) {
    refusal.Finish(kAuthFailurePause);  // slows password guessing; a stop ends it at once
    return ReplyError(535, "Authentication failed");
  }
  m_authUser = name;
  m_policy.authenticated = 1;
  m_services->Reclassify(m_policy);
  return ReplyCode(235, "Authentication successful");
}
