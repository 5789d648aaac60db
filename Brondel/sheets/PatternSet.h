// File-name pattern settings ("*.exe;*.pif") as sets: upper case, no duplicates, byte order.
#pragma once
#include <set>
#include <string>

using PatternSet = std::set<std::string>;

// Empties the set and inserts every non-empty piece between ';' in upper case (pieces not trimmed).
void LoadPatternSet(const char* text, PatternSet& set);
// The set's texts joined by ';' in upper case; empty when the set is (the setting is then absent).
std::string JoinPatternSet(const PatternSet& set);
