// The command line convention every program of the installation keeps: "-h" and "--help" ask for the
// usage (standard output, exit 0); a long option that takes a value is given as "--opt value" or as
// "--opt=value"; an unknown option, a value option without its value and "--flag=value" for an option
// that takes none are usage errors (standard error, exit 2). Each program reads its option words with
// ReadOptionWord and says the outcome in its own name.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ProgramOption {
  std::string_view name;   // "--root"
  std::string_view value;  // what its value is, for "--root needs a folder"; empty: a flag
  bool emptyValue = false; // an empty value is taken as given (else it is said as missing)
};

struct OptionWord {
  enum Kind {
    kArgument,    // no option word ("-" alone, or not beginning with '-'); nothing was read
    kHelp,        // -h or --help
    kOption,      // one of the program's options, with its value
    kUnknown,     // an option word the program does not have
    kUsageError,  // an option of the program given wrongly
  };
  Kind kind = kArgument;
  std::string_view name;  // kOption: the option's name as the program declares it
  std::string value;      // kOption: its value ("" for a flag)
  std::string why;        // kUnknown, kUsageError: what is wrong ("unknown option --bogus")
};

// Whether a word is an option word: '-' and at least one more character.
bool IsOptionWord(std::string_view word);

// Reads the word at words[at] and, for "--opt value", the value after it; at moves past what was read
// (it stays for kArgument and kUnknown).
OptionWord ReadOptionWord(const std::vector<std::string>& words, size_t& at, std::span<const ProgramOption> options);
