// qadmin's settings commands and the administration password.
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Brondel/client/ServerStub.h"
#include "Ostrel/shared/VirtualAgentParameters.h"
#include "QadminCommand.h"

namespace qadmin {
namespace {

// ---- settings as text ----

std::string FormatSetting(const ItemFieldDesc& d) {
  switch (d.type) {
    case ItemNumber:
      return std::to_string(*static_cast<int32_t*>(d.storage));
    case ItemText: {
      const char* t = *static_cast<char**>(d.storage);
      return t ? t : "";
    }
    case ItemCipherText: {
      const char* t = *static_cast<char**>(d.storage);
      return t && *t ? "***" : "";
    }
    case ItemArray16: {
      const uint16_t* a = *static_cast<uint16_t**>(d.storage);
      std::string out;
      for (uint16_t i = 1; a && i <= a[0]; ++i) {
        if (!out.empty()) out += ",";
        out += std::to_string(a[i]);
      }
      return out;
    }
    default:
      return "";
  }
}

bool ParseSetting(const ItemFieldDesc& d, const std::string& value) {
  switch (d.type) {
    case ItemNumber: {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0' || n < INT32_MIN || n > UINT32_MAX) return false;
      *static_cast<int32_t*>(d.storage) = static_cast<int32_t>(n);
      return true;
    }
    case ItemText:
    case ItemCipherText: {
      char** field = static_cast<char**>(d.storage);
      std::free(*field);
      *field = value.empty() ? nullptr : strdup(value.c_str());
      return true;
    }
    case ItemArray16: {
      std::vector<uint16_t> elements;
      size_t pos = 0;
      while (pos < value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        const std::string piece = value.substr(pos, comma - pos);
        char* end = nullptr;
        const unsigned long n = std::strtoul(piece.c_str(), &end, 0);
        if (piece.empty() || *end != '\0' || n > 0xFFFF) return false;
        elements.push_back(static_cast<uint16_t>(n));
        pos = comma + 1;
      }
      if (elements.size() > 0xFFFF) return false;
      uint16_t** field = static_cast<uint16_t**>(d.storage);
      std::free(*field);
      *field = nullptr;
      if (!elements.empty()) {
        *field = static_cast<uint16_t*>(std::malloc((elements.size() + 1) * sizeof(uint16_t)));
        if (!*field) return false;
        (*field)[0] = static_cast<uint16_t>(elements.size());
        std::memcpy(*field + 1, elements.data(), elements.size() * sizeof(uint16_t));
      }
      return true;
    }
    default:
      return false;
  }
}

// Field index of a setting name (any case), or -1.
int SettingIndex(VirtualAgentParameters& settings, const std::string& name) {
  for (int i = 0; i < settings.FieldCount(); ++i) {
    const char* n = settings.FieldName(i);
    ItemFieldDesc d;
    if (n && strcasecmp(n, name.c_str()) == 0 && settings.DescribeField(i, d) &&
        d.type != ItemCipherBlock) {
      return i;
    }
  }
  return -1;
}

int SettingsGet(Context& c) {
  ServerStub& stub = c.stub;
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  if (stub.GetServerSettings(*settings.Get()) < 0) return Lost("settings-get");
  for (int i = 0; i < settings->FieldCount(); ++i) {
    ItemFieldDesc d;
    if (!settings->DescribeField(i, d) || d.type == ItemCipherBlock) continue;
    std::printf("%s=%s\n", settings->FieldName(i), FormatSetting(d).c_str());
  }
  return kDone;
}

int SettingsSet(Context& c) {
  ServerStub& stub = c.stub;
  const std::vector<std::string>& args = c.args;
  if (args.size() < 2) return Fail(kFailed, "settings-set: NAME=VALUE is needed");
  SmartRef<VirtualAgentParameters> settings(new VirtualAgentParameters());
  // Check every argument before the server is asked anything.
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    if (eq == std::string::npos || SettingIndex(*settings.Get(), args[i].substr(0, eq)) < 0) {
      return Fail(kFailed, "settings-set: unknown setting in " + args[i]);
    }
  }
  if (stub.GetServerSettings(*settings.Get()) < 0) return Lost("settings-set");
  for (size_t i = 1; i < args.size(); ++i) {
    const size_t eq = args[i].find('=');
    ItemFieldDesc d;
    settings->DescribeField(SettingIndex(*settings.Get(), args[i].substr(0, eq)), d);
    if (!ParseSetting(d, args[i].substr(eq + 1))) return Fail(kFailed, "settings-set: bad value in " + args[i]);
  }
  return Verdict(stub, stub.SetServerSettings(*settings.Get()), "settings-set");
}

int AdminPassword(Context& c) {
  ServerStub& stub = c.stub;
  const std::string& current = c.password;
  std::string fresh;
  if (!Env("QUORVEX_NEW_ADMIN_PASSWORD", fresh)) {
    return Fail(kFailed, "admin-password: set QUORVEX_NEW_ADMIN_PASSWORD to the new password");
  }
  const int rc = stub.ChangeAdminPassword(fresh.c_str(), current.c_str());
  explicit_bzero(fresh.data(), fresh.size());
  if (rc < 0) return Lost("admin-password");
  if (rc != 0) return Fail(kRefused, "admin-password: refused by the server");
  return kDone;
}

const Registration kCommands(20, {
    {"settings-get", "  settings-get\n", SettingsGet},
    {"settings-set", "  settings-set NAME=VALUE...\n", SettingsSet},
    {"admin-password", "  admin-password                                       (new: QUORVEX_NEW_ADMIN_PASSWORD)\n", AdminPassword},
});

}  // namespace
}  // namespace qadmin
