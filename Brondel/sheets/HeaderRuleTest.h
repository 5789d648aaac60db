// The header rules' test: a pasted message is parsed as mail, the rule's field (From, To, CC or Subject,
// decoded) is searched with the rule's expression without regard to case, and a match is located in
// the pasted text in UTF-16 units, as the text edit counts its positions.
#pragma once
#include <QString>

#include "Brondel/client/ServerStub.h"

// The field names of the rules, by field index; "?" and the number for an index the list does not
// know.
QString HeaderRuleFieldName(int field);

struct RuleTestMatch {
  int start = 0;  // in the pasted text
  int length = 0;
  bool undecided = false;  // the search ran into the expression engine's limit (the engine refuses for now)
};

// True when the rule's expression is found in its field of the message: the match's place in the
// pasted text (lines separated by '\n'). False for no match, an expression that does not compile, a
// rule on "ALL", which the engine never matches, and a search that cannot be decided (undecided set).
bool TestHeaderRule(const QString& message, const AdminHeaderRule& rule, RuleTestMatch& match);
