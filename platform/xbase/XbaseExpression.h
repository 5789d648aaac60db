// dBASE-style filter and sort expressions: a tokenizer and recursive-descent parser into a small
// syntax tree, and its translation into an SQL expression whose every value is a bound parameter.
//
// Grammar (keywords without regard to case, blanks anywhere between tokens):
//   or      := and { .OR. and }
//   and     := not { .AND. not }
//   not     := ( .NOT. | ! ) not | compare
//   compare := sum [ ( = | == | <> | # | != | < | <= | > | >= ) sum ]
//   sum     := unary { ( + | - ) unary }
//   unary   := ( - | + ) unary | primary
//   primary := integer | 'text' | "text" | [text] | FIELD | .T. | .F. | ( or )
// Types: numbers (64-bit sums), texts (+ joins; a C field inside a join keeps its blank padding) and
// logicals. Text comparisons ignore trailing blanks on both sides and compare whole values.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace XbaseEngine::Expr {

enum class Kind { Number, Text, Logical, Field, Neg, Add, Sub, Compare, And, Or, Not };
enum class Type { Number, Text, Logical };
enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

struct Node {
  Kind kind;
  int64_t number = 0;  // Number, Logical
  std::string text;    // Text literal or field name (as written)
  CompareOp op = CompareOp::Eq;
  std::unique_ptr<Node> left, right;
};

// Parses an expression; on failure returns null and sets error to a short reason with the position.
std::unique_ptr<Node> Parse(const std::string& expression, std::string& error);

// What the translation needs to know of a field named in an expression.
struct FieldRef {
  std::string column;  // the SQL column name (quoted by the translator)
  char type = 0;       // 'C', 'N', 'M', 'W'
  int width = 0;
};
using FieldLookup = std::function<bool(const std::string& name, FieldRef& out)>;

using Param = std::variant<int64_t, std::string>;

struct SqlExpr {
  std::string sql;
  std::vector<Param> params;
  Type type = Type::Logical;
};

// Translates a tree; false with error set for an unknown field or a type mismatch.
bool ToSql(const Node& node, const FieldLookup& lookup, SqlExpr& out, std::string& error);

// Quotes an identifier for SQL (doubling any double quote).
std::string QuoteIdentifier(const std::string& name);

}  // namespace XbaseEngine::Expr
