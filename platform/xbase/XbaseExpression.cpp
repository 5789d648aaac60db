// Parser and SQL translation of dBASE-style filter and sort expressions (see XbaseExpression.h).
#include "platform/xbase/XbaseExpression.h"

#include <cctype>
#include <climits>
#include <strings.h>

namespace XbaseEngine::Expr {
namespace {

// Token kinds of the tokenizer; Cmp stands for every comparison operator, and the exact one is
// kept in Token::op.
enum class Tok { End, Number, Text, Ident, LParen, RParen, Plus, Minus, Cmp, And, Or, Not, True, False };

// One token as Advance leaves it in cur_: text holds a Text literal's contents or an identifier,
// number holds an integer, op holds a comparison, and pos is the offset where the token starts,
// which error messages report.
struct Token {
  Tok tok = Tok::End;
  std::string text;
  int64_t number = 0;
  CompareOp op = CompareOp::Eq;
  size_t pos = 0;
};

// Recursive-descent parser over a borrowed string: s_ is a reference, so the string must outlive
// the Parser. It reads one token ahead in cur_. Each Parse method starts with cur_ on its first
// token and returns with cur_ on the first token it did not consume.
class Parser {
 public:
  explicit Parser(const std::string& s) : s_(s) {}

  // Reads the first token into cur_, parses one whole .OR. chain and requires the input to end
  // there. For example, "A B" parses A and then fails with "unexpected text at offset 2", and
  // "A=B=C" fails at the second "=" because a comparison takes only one operator.
  std::unique_ptr<Node> Run(std::string& error) {
    if (!Advance()) return Fail(error);
    auto node = ParseOr();
    if (!node) return Fail(error);
    if (cur_.tok != Tok::End) {
      err_ = "unexpected text";
      errPos_ = cur_.pos;
      return Fail(error);
    }
    return node;
  }

 private:
  // Builds the caller's message from the first recorded reason and its offset, e.g. "missing ) at
  // offset 7".
  std::unique_ptr<Node> Fail(std::string& error) {
    error = err_ + " at offset " + std::to_string(errPos_);
    return nullptr;
  }

  // Keeps only the first failure, so an error found deep in the parse is not overwritten by the
  // callers that unwind from it. It returns false so that tokenizer paths can return it directly.
  bool Error(const char* what, size_t pos) {
    if (err_.empty()) {
      err_ = what;
      errPos_ = pos;
    }
    return false;
  }

  // Reads the next token into cur_.
  bool Advance() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    cur_ = Token{};
    cur_.pos = i_;
    if (i_ >= s_.size()) return true;
    char c = s_[i_];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      // Integers only, built up as unsigned so the bound can be checked before the cast to the
      // signed token value.
      uint64_t v = 0;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
        v = v * 10 + static_cast<uint64_t>(s_[i_] - '0');
        // The token stores a signed 64-bit value: 9223372036854775807 is accepted and
        // 9223372036854775808 is refused here.
        if (v > static_cast<uint64_t>(INT64_MAX)) return Error("number too large", cur_.pos);
        ++i_;
      }
      // "5.AND." is the number 5 followed by .AND.; "5.5" is a decimal, which no N field holds.
      if (i_ + 1 < s_.size() && s_[i_] == '.' && std::isdigit(static_cast<unsigned char>(s_[i_ + 1])))
        return Error("decimal numbers are not supported", cur_.pos);
      // Digits that run into a letter or underscore, as in "5abc", would otherwise be read as a
      // number followed by a field name.
      if (i_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_'))
        return Error("malformed number", cur_.pos);
      cur_.tok = Tok::Number;
      cur_.number = static_cast<int64_t>(v);
      return true;
    }
    // Texts have no escape: a text ends at the first closing delimiter. So a delimiter cannot
    // appear inside its own kind of quotes, but it may appear inside another kind, as in "it's" or
    // [say "hi"].
    if (c == '\'' || c == '"' || c == '[') {
      char close = c == '[' ? ']' : c;
      size_t end = s_.find(close, i_ + 1);
      if (end == std::string::npos) return Error("unterminated text", cur_.pos);
      cur_.tok = Tok::Text;
      cur_.text = s_.substr(i_ + 1, end - i_ - 1);
      i_ = end + 1;
      return true;
    }
    // Identifiers become field names as written; case is left to the field lookup during
    // translation.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i_;
      while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
      cur_.tok = Tok::Ident;
      cur_.text = s_.substr(start, i_ - start);
      return true;
    }
    if (c == '.') {
      static const struct {
        const char* word;
        Tok tok;
      } words[] = {{".AND.", Tok::And}, {".OR.", Tok::Or}, {".NOT.", Tok::Not}, {".T.", Tok::True},
                   {".F.", Tok::False}, {".Y.", Tok::True}, {".N.", Tok::False}};
      // The table is matched in order and without regard to case. .NOT. is tried before .N., so
      // ".not." is never read as .N. followed by "ot.".
      for (const auto& w : words) {
        size_t n = std::char_traits<char>::length(w.word);
        if (s_.size() - i_ >= n && strncasecmp(s_.c_str() + i_, w.word, n) == 0) {
          cur_.tok = w.tok;
          i_ += n;
          return true;
        }
      }
      return Error("unknown operator", cur_.pos);
    }
    // Moves past the single character; the cases below advance once more for the second character
    // of a two-character operator.
    ++i_;
    switch (c) {
      case '(': cur_.tok = Tok::LParen; return true;
      case ')': cur_.tok = Tok::RParen; return true;
      case '+': cur_.tok = Tok::Plus; return true;
      case '-': cur_.tok = Tok::Minus; return true;
      case '#': cur_.tok = Tok::Cmp; cur_.op = CompareOp::Ne; return true;
      // "!" alone negates like .NOT.; "!=" is inequality.
      case '!':
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          cur_.tok = Tok::Cmp;
          cur_.op = CompareOp::Ne;
        } else {
          cur_.tok = Tok::Not;
        }
        return true;
      case '=':
        if (i_ < s_.size() && s_[i_] == '=') ++i_;
        cur_.tok = Tok::Cmp;
        cur_.op = CompareOp::Eq;
        return true;
      // "<>" is inequality, like "#" and "!=".
      case '<':
        cur_.tok = Tok::Cmp;
        cur_.op = CompareOp::Lt;
        if (i_ < s_.size() && s_[i_] == '=') { ++i_; cur_.op = CompareOp::Le; }
        else if (i_ < s_.size() && s_[i_] == '>') { ++i_; cur_.op = CompareOp::Ne; }
        return true;
      case '>':
        cur_.tok = Tok::Cmp;
        cur_.op = CompareOp::Gt;
        if (i_ < s_.size() && s_[i_] == '=') { ++i_; cur_.op = CompareOp::Ge; }
        return true;
      default:
        return Error("unexpected character", cur_.pos);
    }
  }

  static std::unique_ptr<Node> Make(Kind k) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    return n;
  }

  static std::unique_ptr<Node> Binary(Kind k, std::unique_ptr<Node> l, std::unique_ptr<Node> r) {
    auto n = Make(k);
    n->left = std::move(l);
    n->right = std::move(r);
    return n;
  }

  // Each call counts one level toward the limit of 200, which is shared with .NOT. and unary
  // signs. Every parenthesised group re-enters here, so the limit bounds recursion on input such
  // as thousands of "(". A .OR. B .OR. C becomes Or(Or(A,B),C).
  std::unique_ptr<Node> ParseOr() {
    if (++depth_ > 200) { Error("expression nested too deeply", cur_.pos); return nullptr; }
    auto left = ParseAnd();
    while (left && cur_.tok == Tok::Or) {
      if (!Advance()) return nullptr;
      auto right = ParseAnd();
      if (!right) return nullptr;
      left = Binary(Kind::Or, std::move(left), std::move(right));
    }
    --depth_;
    return left;
  }

  // .AND. binds tighter than .OR., so A .OR. B .AND. C becomes Or(A, And(B,C)).
  std::unique_ptr<Node> ParseAnd() {
    auto left = ParseNot();
    while (left && cur_.tok == Tok::And) {
      if (!Advance()) return nullptr;
      auto right = ParseNot();
      if (!right) return nullptr;
      left = Binary(Kind::And, std::move(left), std::move(right));
    }
    return left;
  }

  // Chained negations recurse, each counting a level, so ".NOT. .NOT. X" becomes Not(Not(X)).
  std::unique_ptr<Node> ParseNot() {
    if (cur_.tok == Tok::Not) {
      if (++depth_ > 200) { Error("expression nested too deeply", cur_.pos); return nullptr; }
      if (!Advance()) return nullptr;
      auto inner = ParseNot();
      --depth_;
      if (!inner) return nullptr;
      auto n = Make(Kind::Not);
      n->left = std::move(inner);
      return n;
    }
    return ParseCompare();
  }

  std::unique_ptr<Node> ParseCompare() {
    auto left = ParseSum();
    if (left && cur_.tok == Tok::Cmp) {
      // The operator is saved before Advance replaces cur_.
      CompareOp op = cur_.op;
      if (!Advance()) return nullptr;
      auto right = ParseSum();
      if (!right) return nullptr;
      auto n = Binary(Kind::Compare, std::move(left), std::move(right));
      n->op = op;
      return n;
    }
    return left;
  }

  // Left-associative: 10-3-2 becomes Sub(Sub(10,3),2), which is 5.
  std::unique_ptr<Node> ParseSum() {
    auto left = ParseUnary();
    while (left && (cur_.tok == Tok::Plus || cur_.tok == Tok::Minus)) {
      Kind k = cur_.tok == Tok::Plus ? Kind::Add : Kind::Sub;
      if (!Advance()) return nullptr;
      auto right = ParseUnary();
      if (!right) return nullptr;
      left = Binary(k, std::move(left), std::move(right));
    }
    return left;
  }

  // A "+" sign is dropped. A "-" before a literal is folded into it, so "-5" is the constant -5
  // and "--5" is the constant 5; any other operand gets a Neg node.
  std::unique_ptr<Node> ParseUnary() {
    if (cur_.tok == Tok::Minus || cur_.tok == Tok::Plus) {
      bool negate = cur_.tok == Tok::Minus;
      if (++depth_ > 200) { Error("expression nested too deeply", cur_.pos); return nullptr; }
      if (!Advance()) return nullptr;
      auto inner = ParseUnary();
      --depth_;
      if (!inner) return nullptr;
      if (!negate) return inner;
      if (inner->kind == Kind::Number) {  // fold "-5" into one constant
        inner->number = -inner->number;
        return inner;
      }
      auto n = Make(Kind::Neg);
      n->left = std::move(inner);
      return n;
    }
    return ParsePrimary();
  }

  // Every accepted primary leaves cur_ on its last token, and the shared Advance at the end moves
  // past it; for a parenthesised group that last token is the ")".
  std::unique_ptr<Node> ParsePrimary() {
    std::unique_ptr<Node> n;
    switch (cur_.tok) {
      case Tok::Number:
        n = Make(Kind::Number);
        n->number = cur_.number;
        break;
      case Tok::Text:
        n = Make(Kind::Text);
        n->text = cur_.text;
        break;
      case Tok::Ident:
        n = Make(Kind::Field);
        n->text = cur_.text;
        break;
      case Tok::True:
      case Tok::False:
        n = Make(Kind::Logical);
        // number holds 1 for .T. and .Y., and 0 for .F. and .N.
        n->number = cur_.tok == Tok::True;
        break;
      case Tok::LParen: {
        if (!Advance()) return nullptr;
        n = ParseOr();
        if (!n) return nullptr;
        if (cur_.tok != Tok::RParen) {
          Error("missing )", cur_.pos);
          return nullptr;
        }
        break;
      }
      case Tok::End:
        Error("unexpected end of expression", cur_.pos);
        return nullptr;
      default:
        Error("unexpected token", cur_.pos);
        return nullptr;
    }
    if (!Advance()) return nullptr;
    return n;
  }

  const std::string& s_;
  size_t i_ = 0;
  Token cur_;
  std::string err_;
  size_t errPos_ = 0;
  // Nesting level counted by ParseOr, ParseNot and ParseUnary.
  int depth_ = 0;
};

// Translation state: every value becomes a parameter.
struct Translator {
  const FieldLookup& lookup;
  // Parameters are appended in the same left-to-right order as the ? marks in the SQL being built,
  // because each case emits its left operand before its right and joins their SQL in that order.
  SqlExpr& out;
  std::string& error;

  bool Fail(const std::string& what) {
    error = what;
    return false;
  }

  // A text operand of a comparison without its trailing blanks: C columns are stored so and text
  // literals are trimmed before they are bound; anything else is trimmed by SQL.
  std::string Trimmed(const Node& n, const std::string& sql, size_t paramIndex) {
    // A Text literal emitted exactly one parameter, at paramIndex, which was recorded before the
    // operand was emitted. Its trailing blanks are cut in place, e.g. 'ab  ' is bound as "ab", and
    // its SQL stays a bare ?.
    if (n.kind == Kind::Text) {
      auto& p = std::get<std::string>(out.params[paramIndex]);
      size_t end = p.find_last_not_of(' ');
      p.erase(end == std::string::npos ? 0 : end + 1);
      return sql;
    }
    // Only C fields stay bare; M and W fields and joins are wrapped, e.g.
    // rtrim(IFNULL("NOTE",''),' ').
    if (n.kind == Kind::Field) {
      FieldRef ref;
      if (lookup(n.text, ref) && ref.type == 'C') return sql;
    }
    return "rtrim(" + sql + ",' ')";
  }

  // A text operand in a join: fields other than the last keep their blank padding, as in dBASE.
  bool Emit(const Node& n, Type& type, std::string& sql, bool padText) {
    // Gives the operand's type and SQL through type and sql and appends its parameters to
    // out.params. padText is true for the left operand of a join and is passed on to a join's
    // right operand, so in A+B+C fields A and B are padded and C is not.
    switch (n.kind) {
      case Kind::Number:
        type = Type::Number;
        sql = "?";
        out.params.emplace_back(n.number);
        return true;
      case Kind::Logical:
        type = Type::Logical;
        // Logical literals go into the SQL as 1 or 0 instead of as parameters.
        sql = n.number ? "1" : "0";
        return true;
      case Kind::Text:
        type = Type::Text;
        sql = "?";
        out.params.emplace_back(n.text);
        return true;
      case Kind::Field: {
        FieldRef ref;
        if (!lookup(n.text, ref)) return Fail("unknown field " + n.text);
        // N and C columns are stored NOT NULL, C without trailing blanks, so they compare bare
        // (which lets an index serve the lookup).
        if (ref.type == 'N') {
          type = Type::Number;
          sql = QuoteIdentifier(ref.column);
        } else {
          type = Type::Text;
          if (padText && ref.type == 'C') {
            // Pads the value to its width by appending width blanks and cutting at width. A
            // width-5 field holding "ab" yields "ab   ", so A+B with B holding "cd" gives "ab
            // cd". The blanks and the width are bound in that order, matching the two ? marks.
            sql = "substr(IFNULL(" + QuoteIdentifier(ref.column) + ",'')||?,1,?)";
            out.params.emplace_back(std::string(static_cast<size_t>(ref.width), ' '));
            out.params.emplace_back(static_cast<int64_t>(ref.width));
          } else if (ref.type == 'C') {
            sql = QuoteIdentifier(ref.column);
          } else {
            // Fields of types other than C and N may be NULL; they read as empty text.
            sql = "IFNULL(" + QuoteIdentifier(ref.column) + ",'')";
          }
        }
        return true;
      }
      case Kind::Neg: {
        Type t;
        std::string inner;
        if (!Emit(*n.left, t, inner, false)) return false;
        if (t != Type::Number) return Fail("minus of a non-number");
        type = Type::Number;
        sql = "(-" + inner + ")";
        return true;
      }
      case Kind::Add:
      case Kind::Sub: {
        Type lt, rt;
        std::string ls, rs;
        // The left operand is always padded and the right one inherits the caller's padText, so
        // only the last field of a join keeps its value without blanks.
        if (!Emit(*n.left, lt, ls, true)) return false;
        if (!Emit(*n.right, rt, rs, padText)) return false;
        // Mixed types fail, and so do "-" of texts and + or - of logicals; 'ab'+'cd' becomes
        // (?||?).
        if (lt != rt) return Fail("operands of + or - differ in type");
        if (lt == Type::Number) {
          type = Type::Number;
          sql = "(" + ls + (n.kind == Kind::Add ? "+" : "-") + rs + ")";
          return true;
        }
        if (lt == Type::Text && n.kind == Kind::Add) {
          type = Type::Text;
          sql = "(" + ls + "||" + rs + ")";
          return true;
        }
        return Fail("invalid operands of + or -");
      }
      case Kind::Compare: {
        Type lt, rt;
        std::string ls, rs;
        // The parameter count is noted before each operand so that Trimmed can find a Text
        // literal's own parameter.
        size_t leftParam = out.params.size();
        if (!Emit(*n.left, lt, ls, false)) return false;
        size_t rightParam = out.params.size();
        if (!Emit(*n.right, rt, rs, false)) return false;
        if (lt != rt) return Fail("comparison of different types");
        if (lt == Type::Logical) return Fail("comparison of logical values");
        // Indexed by CompareOp, whose declared order Eq, Ne, Lt, Le, Gt, Ge these strings follow.
        static const char* ops[] = {"=", "<>", "<", "<=", ">", ">="};
        const char* op = ops[static_cast<int>(n.op)];
        type = Type::Logical;
        // Texts compare without trailing blanks on either side: NAME = 'ab  ', with NAME a C
        // field, becomes ("NAME" = ?) bound to "ab".
        if (lt == Type::Text)
          sql = "(" + Trimmed(*n.left, ls, leftParam) + " " + op + " " + Trimmed(*n.right, rs, rightParam) + ")";
        else
          sql = "(" + ls + " " + op + " " + rs + ")";
        return true;
      }
      case Kind::And:
      case Kind::Or: {
        Type lt, rt;
        std::string ls, rs;
        if (!Emit(*n.left, lt, ls, false)) return false;
        if (!Emit(*n.right, rt, rs, false)) return false;
        // Both sides are emitted before this check, so an unknown field on the right is reported
        // even when the left side is not logical.
        if (lt != Type::Logical || rt != Type::Logical) return Fail(".AND./.OR. of non-logical values");
        type = Type::Logical;
        sql = "(" + ls + (n.kind == Kind::And ? " AND " : " OR ") + rs + ")";
        return true;
      }
      case Kind::Not: {
        Type t;
        std::string inner;
        if (!Emit(*n.left, t, inner, false)) return false;
        if (t != Type::Logical) return Fail(".NOT. of a non-logical value");
        type = Type::Logical;
        sql = "(NOT " + inner + ")";
        return true;
      }
    }
    return Fail("unknown node");
  }
};

}  // namespace

// Each call uses a fresh Parser; the tree copies every text it keeps, so the expression only needs
// to live for the call.
std::unique_ptr<Node> Parse(const std::string& expression, std::string& error) {
  Parser p(expression);
  return p.Run(error);
}

bool ToSql(const Node& node, const FieldLookup& lookup, SqlExpr& out, std::string& error) {
  // Clearing out first means its SQL, parameters and type describe only this tree. The top level
  // is never padded, and out.type may end up Number or Text as well as Logical.
  out = SqlExpr{};
  Translator t{lookup, out, error};
  return t.Emit(node, out.type, out.sql, false);
}

// Wraps the name in double quotes and doubles any embedded quote: a"b becomes "a""b".
std::string QuoteIdentifier(const std::string& name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q += '"';
    q += c;
  }
  q += '"';
  return q;
}

}  // namespace XbaseEngine::Expr
