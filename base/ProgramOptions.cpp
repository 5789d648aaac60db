// The programs' command line convention (see the header).
#include "ProgramOptions.h"

// A lone "-" is not an option word, so it stays a positional argument.
bool IsOptionWord(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

OptionWord ReadOptionWord(const std::vector<std::string>& words, size_t& at, std::span<const ProgramOption> options) {
  OptionWord out;
  if (at >= words.size() || !IsOptionWord(words[at])) return out;
  const std::string& word = words[at];
  // "--opt=value" names the option before the first '='; a short option carries no value.
  const size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
  const bool attached = equals != std::string::npos;
  const std::string name = word.substr(0, equals);
  const ProgramOption* option = nullptr;
  // There is no break, so when two entries share a name the last one wins.
  for (const ProgramOption& o : options)
    if (o.name == name) option = &o;
  // --help and -h are built in, but an entry in options with the same name takes precedence over
  // them.
  const bool help = !option && (name == "--help" || name == "-h");
  if (!option && !help) {
    out.kind = OptionWord::kUnknown;
    out.why = "unknown option " + word;
    return out;
  }
  // at moves past the option word only once the word is known; on kUnknown it still points at the
  // word.
  ++at;
  if (help || option->value.empty()) {
    if (attached) {
      out.kind = OptionWord::kUsageError;
      out.why = name + " takes no value";
    } else {
      out.kind = help ? OptionWord::kHelp : OptionWord::kOption;
      if (option) out.name = option->name;
    }
    return out;
  }
  const bool given = attached || at < words.size();
  // A detached value takes the next word even if it starts with '-': for "--out -x" the value is
  // "-x" and at advances by two.
  if (given) out.value = attached ? word.substr(equals + 1) : words[at++];
  if (!given || (out.value.empty() && !option->emptyValue)) {
    out.kind = OptionWord::kUsageError;
    out.why = name + " needs " + std::string(option->value);
    return out;
  }
  out.kind = OptionWord::kOption;
  out.name = option->name;
  return out;
}
