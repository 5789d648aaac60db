// BenchArgs: the command line of a benchmark program, by the operator programs' convention: "--help"
// prints the usage to standard output and ends with 0; more arguments than the usage names, or a
// number that is not a whole number in its range, print the usage to standard error and end with 2.
#pragma once
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

class BenchArgs {
 public:
  // usage: one line, without "usage: "; most: the number of positional arguments it names.
  BenchArgs(int argc, char** argv, const char* usage, int most) : m_argc(argc), m_argv(argv), m_usage(usage) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::printf("usage: %s\n", usage);
      std::exit(0);
    }
    if (argc - 1 > most) UsageError("too many arguments");
  }

  bool Has(int index) const { return index < m_argc; }
  const char* Text(int index) const { return Has(index) ? m_argv[index] : nullptr; }

  // The argument at index (1 for the first) as a number in [low, high], or fallback when it is absent.
  long Number(int index, long fallback, long low, long high) const {
    if (!Has(index)) return fallback;
    const char* text = m_argv[index];
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
      char what[160];
      std::snprintf(what, sizeof what, "\"%s\" is not a number from %ld to %ld", text, low, high);
      UsageError(what);
    }
    return value;
  }

 private:
  [[noreturn]] void UsageError(const char* what) const {
    std::fprintf(stderr, "%s: %s\nusage: %s\n", m_argv[0], what, m_usage);
    std::exit(2);
  }

  int m_argc;
  char** m_argv;
  const char* m_usage;
};
