// The programs' command line convention (see the header).
#include "ProgramOptions.h"

bool IsOptionWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

OptionWord ReadOptionWord(const std::vector<std::string>& words, size_t& at, std::span<const ProgramOption> options) {
  OptionWord out;
  if (at >= words.size() || !IsOptionWord(words[at])) return out;
  const std::string& word = words[at];
  // "--opt=value" names the option before the first '='; a short option carries no value.
  const size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
  const std::string_view name = std::string_view(word).substr(0, equals);
  const bool attached = equals != std::string::npos;
  const ProgramOption* option = nullptr;
  for (const ProgramOption& o : options)
    if (o.name == name) option = &o;
  if (!option && (name == "--help" || (name == "-h" && !attached))) {
    ++at;
    if (attached) {
      out.kind = OptionWord::kUsageError;
      out.why = "--help takes no value";
      return out;
    }
    out.kind = OptionWord::kHelp;
    return out;
  }
  if (!option) {
    out.kind = OptionWord::kUnknown;
    out.why = "unknown option " + word;
    return out;
  }
  ++at;
  out.name = option->name;
  if (option->value.empty()) {
    if (attached) {
      out.kind = OptionWord::kUsageError;
      out.why = std::string(name) + " takes no value";
      return out;
    }
    out.kind = OptionWord::kOption;
    return out;
  }
  if (attached) {
    out.value = word.substr(equals + 1);
  } else if (at < words.size()) {
    out.value = words[at++];
  } else {
    out.kind = OptionWord::kUsageError;
    out.why = std::string(name) + " needs " + std::string(option->value);
    return out;
  }
  if (out.value.empty() && !option->emptyValue) {
    out.kind = OptionWord::kUsageError;
    out.why = std::string(name) + " needs " + std::string(option->value);
    return out;
  }
  out.kind = OptionWord::kOption;
  return out;
}
