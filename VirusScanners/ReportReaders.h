// How each scanner's report is read into the infected result.
#pragma once
#include <cstdint>
#include <string_view>

// AVG and McAfee: the infection count: the number that ends the first line holding "infect" (any
// case) and ending in a run of digits (blanks after the digits allowed); lines end in CR LF or LF. No
// such line: 0. A count beyond the 32-bit range reads as the largest value.
int32_t ParseAvgReport(std::string_view report);
// F-Prot: 1 when the number behind a line "Infected:" (any case, not on the very first line) is not 0.
int32_t ParseFProtReport(std::string_view report);
// Sophos: 1 for a non-empty report without "no viruses were discovered" (any case), else 0.
int32_t ParseSophosReport(std::string_view report);
