// ServerSiteMembers: the 24 members of IServerSite by name, with the arguments each takes and the
// outputs it gives, so that operator tools can call one member from text arguments (qsite call) and
// print its outputs. The dispatch ids are those of ServerSiteProxy.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/ComClient.h"
#include "platform/com/ComTypes.h"

struct ServerSiteMember {
  const char* name;
  int32_t dispId;
  // One letter per in argument: 'n' a number, 't' a text, 'o' an object the engine ignores (sent as
  // no value; not given on the command line), 'w' a text that may be left out (only last; not sent
  // then).
  const char* kinds;
  // The arguments as a usage line names them (the 'o' arguments left out).
  const char* argNames;
  // How many out arguments the member writes.
  size_t outs;
  // Whether the last out argument is the member's result code (non-zero: the member failed).
  bool lastIsResult;
  // What a result of 1 means, when the member gives it one meaning (null: said as the number).
  const char* resultOne = nullptr;
};

// Every member, in dispatch-id order.
const std::vector<ServerSiteMember>& ServerSiteMembers();
// The member of that name (case ignored); null when there is none.
const ServerSiteMember* FindServerSiteMember(std::string_view name);
// How many arguments the member takes on a command line, at most and at least.
size_t CommandLineArgCount(const ServerSiteMember& member);
size_t RequiredArgCount(const ServerSiteMember& member);

// The in arguments from command-line texts: a number is decimal or 0x hexadecimal, from -2^31 to
// 2^32 - 1. false with the reason for another count or a text that is not a number.
bool MemberArgsFromText(const ServerSiteMember& member, const std::vector<std::string>& texts, ComArgs& in,
                        std::string& error);

// One call of a member and what it gave.
struct MemberCallResult {
  HRESULT hr = S_OK;
  // The outputs, one per out argument: numbers in decimal (signed or unsigned as they travel),
  // texts as they are, an output the member did not write as an empty line.
  std::vector<std::string> lines;
  // Empty when the call succeeded, else why it failed: the HRESULT, or the member's result code.
  std::string failure;
};

// Calls the member through proxy with the in arguments.
MemberCallResult CallServerSiteMember(ComProxy& proxy, const ServerSiteMember& member, const ComArgs& in);
