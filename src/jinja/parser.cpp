// Recursive-descent parser producing the syntax tree.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "jinja/ast.hpp"
#include "jinja/jinja.hpp"
#include "jinja/lexer.hpp"
#include "jinja/runtime.hpp"

namespace qorv_zavodizod::jinja {
namespace {

using namespace ast;
using T = Token::Type;

// Limits the Depth guards alive at once, not the visible nesting. A parenthesis costs three:
// parse_expression, parse_unary and parse_primary. With one more for subparse, 65 parentheses
// around a printed name peak at 1 + 3 * 66 = 199 and pass, while 66 would need 202.
constexpr int kMaxNesting = 200;
// Limits the height of the tree. A chain such as a + b + c is built in a loop, so it adds a tree
// level per operator without adding to depth_.
constexpr int kMaxHeight = 400;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  std::shared_ptr<ast::Template> run() {
    auto tpl = std::make_shared<ast::Template>();
    tpl->body = subparse({});
    if (cur().type != T::Eof) fail(fmt::format("unexpected {}", describe(cur())));
    return tpl;
  }

 private:
  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      // When this throws, the destructor does not run and the count stays one too high. That has
      // no effect because nothing in the parser catches the error, so the parse ends there.
      if (++p_.depth_ > kMaxNesting) p_.fail("template nesting too deep");
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  const Token& cur() const { return toks_[pos_]; }
  const Token& look() const { return toks_[pos_ + 1 < toks_.size() ? pos_ + 1 : pos_]; }
  // Stays on the last token instead of running past it, so loops that stop at Eof rely on the
  // token list ending with one. The returned reference remains valid after the step, since toks_
  // is not changed during parsing.
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  [[noreturn]] void fail(const std::string& msg) const { throw TemplateSyntaxError(msg, cur().line); }

  bool is_op(const char* op) const { return cur().type == T::Op && cur().text == op; }
  bool is_name(const char* n) const { return cur().type == T::Name && cur().text == n; }
  bool skip_op(const char* op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(const char* n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }
  void expect_op(const char* op) {
    if (!skip_op(op)) fail(fmt::format("expected token '{}', got {}", op, describe(cur())));
  }
  std::string expect_name() {
    if (cur().type != T::Name) fail(fmt::format("expected token 'name', got {}", describe(cur())));
    return next().text;
  }
  void expect(T type) {
    if (cur().type != type) {
      if (cur().type == T::Eof) fail(fmt::format("unexpected end of template, expected '{}'.", describe(Token{type, "", 0})));
      fail(fmt::format("expected token '{}', got {}", describe(Token{type, "", 0}), describe(cur())));
    }
    next();
  }

  ExprPtr make(Expr::Kind k) { return std::make_unique<Expr>(k, cur().line); }

  // Records the height of a finished node; long operator and postfix chains are refused
  // before they make evaluation recurse too deeply.
  ExprPtr done(ExprPtr n) {
    int h = 0;
    // Null children are skipped: a conditional may lack its else, a filter on a block has no
    // input, and a slice stores null for each bound left out.
    auto see = [&](const ExprPtr& c) {
      if (c) h = std::max(h, c->height);
    };
    see(n->a);
    see(n->b);
    see(n->c);
    for (const auto& i : n->items) see(i);
    for (const auto& kv : n->kwargs) see(kv.second);
    see(n->dyn_args);
    see(n->dyn_kwargs);
    n->height = h + 1;
    if (n->height > kMaxHeight) fail("expression nesting too deep");
    return n;
  }

  // Statements ------------------------------------------------------------------------------

  Body subparse(const std::vector<std::string>& end_tokens) {
    Depth d(*this);
    Body body;
    while (cur().type != T::Eof) {
      if (cur().type == T::Data) {
        auto s = std::make_unique<Stmt>(Stmt::Kind::Data, cur().line);
        s->text = next().text;
        body.push_back(std::move(s));
      } else if (cur().type == T::VarBegin) {
        next();
        auto s = std::make_unique<Stmt>(Stmt::Kind::Output, cur().line);
        s->expr = parse_tuple(false, true, {}, false);
        expect(T::VarEnd);
        body.push_back(std::move(s));
      } else if (cur().type == T::BlockBegin) {
        next();
        if (cur().type == T::Name) {
          // On an end tag the function returns with the tag name still current, so the caller can
          // tell which tag ended the body. At the top level the list is empty, and a stray "endif"
          // goes on to parse_statement() and is refused as unknown.
          for (const auto& e : end_tokens)
            if (cur().text == e) return body;
        }
        body.push_back(parse_statement(end_tokens));
        expect(T::BlockEnd);
      } else {
        fail(fmt::format("unexpected {}", describe(cur())));
      }
    }
    if (!end_tokens.empty()) {
      std::string want;
      for (const auto& e : end_tokens) want += (want.empty() ? "'" : " or '") + e + "'";
      fail("Unexpected end of template. Jinja was looking for the following tags: " + want + ".");
    }
    return body;
  }

  Body parse_statements(const std::vector<std::string>& end_tokens, bool drop_needle = false) {
    // A colon before the closing delimiter is accepted and ignored. With drop_needle the end tag
    // name is consumed as well; without it the caller reads the name to choose the next step. The
    // closing delimiter of the end tag is left for subparse() in both cases.
    skip_op(":");
    expect(T::BlockEnd);
    Body body = subparse(end_tokens);
    if (drop_needle) next();
    return body;
  }

  StmtPtr parse_statement(const std::vector<std::string>& outer_end) {
    if (cur().type != T::Name) fail("tag name expected");
    int line = cur().line;
    std::string tag = cur().text;
    if (tag == "for") return parse_for();
    if (tag == "if") return parse_if();
    if (tag == "set") return parse_set();
    if (tag == "macro") return parse_macro();
    if (tag == "call") return parse_call_block();
    if (tag == "filter") return parse_filter_block();
    if (tag == "with") return parse_with();
    if (tag == "print") {
      next();
      auto s = std::make_unique<Stmt>(Stmt::Kind::Output, line);
      s->expr = parse_tuple(false, true, {}, false);
      return s;
    }
    if (tag == "break" || tag == "continue") {
      next();
      if (loop_depth_ == 0) fail(fmt::format("'{}' outside of a loop", tag));
      return std::make_unique<Stmt>(tag == "break" ? Stmt::Kind::Break : Stmt::Kind::Continue, line);
    }
    if (tag == "generation") {
      next();
      auto s = std::make_unique<Stmt>(Stmt::Kind::Scope, line);
      s->body = parse_statements({"endgeneration"}, true);
      return s;
    }
    if (tag == "block") {
      next();
      // The block's name and modifiers are read and dropped, so the body becomes a plain Scope at
      // the place where it stands. A name after "endblock" is also skipped, without being compared
      // with this one.
      expect_name();
      skip_name("scoped");
      skip_name("required");
      auto s = std::make_unique<Stmt>(Stmt::Kind::Scope, line);
      s->body = parse_statements({"endblock"}, true);
      if (cur().type == T::Name) next();
      return s;
    }
    if (tag == "include" || tag == "import" || tag == "from" || tag == "extends") {
      next();
      auto s = std::make_unique<Stmt>(Stmt::Kind::Load, line);
      s->text = tag;
      // Only the tag and this first expression are kept. The remaining tokens, such as an import
      // list, are skipped up to the end of the tag.
      s->expr = parse_expression(true);
      while (cur().type != T::BlockEnd && cur().type != T::Eof) next();
      return s;
    }
    std::string msg = fmt::format("Encountered unknown tag '{}'.", tag);
    if (!outer_end.empty()) {
      std::string want;
      for (const auto& e : outer_end) want += (want.empty() ? "'" : " or '") + e + "'";
      msg += " Jinja was looking for the following tags: " + want + ".";
    }
    fail(msg);
  }

  StmtPtr parse_for() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::For, next().line);
    // Targets are read with parse_primary(), so "in" is not taken as a comparison operator.
    // Listing it as an end word also allows a trailing comma, as in "for a, in rows".
    s->target = parse_assign_target(true, {"in"}, false);
    if (!skip_name("in")) fail(fmt::format("expected token 'in', got {}", describe(cur())));
    // Conditional expressions are turned off here so that the "if" in "for x in xs if x > 1" is
    // left over to become the loop's filter.
    s->expr = parse_tuple(false, false, {"recursive"}, false);
    if (skip_name("if")) s->test = parse_expression(true);
    s->recursive = skip_name("recursive");
    ++loop_depth_;
    s->body = parse_statements({"endfor", "else"});
    --loop_depth_;
    std::set<std::string> names;
    collect_loaded_names(s->body, names);
    s->uses_loop = s->recursive || names.count("loop") > 0;
    if (next().text != "endfor") {
      int saved = loop_depth_;
      // The else part runs outside the loop, so break and continue are refused in it, even when
      // another loop surrounds this one. The saved count is put back for the statements that
      // follow.
      loop_depth_ = 0;
      s->else_body = parse_statements({"endfor"}, true);
      loop_depth_ = saved;
    }
    return s;
  }

  StmtPtr parse_if() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::If, next().line);
    s->expr = parse_tuple(false, false, {}, false);
    s->body = parse_statements({"elif", "else", "endif"});
    while (true) {
      // Consumes the tag that ended the previous body. Each "elif" adds a test and a body and goes
      // round again; "else" accepts nothing but "endif" after it, so it has to come last.
      std::string t = next().text;
      if (t == "elif") {
        ExprPtr test = parse_tuple(false, false, {}, false);
        Body b = parse_statements({"elif", "else", "endif"});
        s->elifs.emplace_back(std::move(test), std::move(b));
      } else if (t == "else") {
        s->else_body = parse_statements({"endif"}, true);
        break;
      } else {
        break;
      }
    }
    return s;
  }

  StmtPtr parse_set() {
    int line = next().line;
    ExprPtr target = parse_assign_target(true, {}, true);
    if (skip_op("=")) {
      auto s = std::make_unique<Stmt>(Stmt::Kind::Set, line);
      s->target = std::move(target);
      s->expr = parse_tuple(false, true, {}, false);
      return s;
    }
    auto s = std::make_unique<Stmt>(Stmt::Kind::SetBlock, line);
    s->target = std::move(target);
    if (s->target->kind == Expr::Kind::Tuple) fail("can't assign a block to a tuple");
    // Gives null when no "|" follows the target, so a block without filters has a null filter.
    s->filter = parse_filter(nullptr, false);
    s->body = parse_statements({"endset"}, true);
    return s;
  }

  void parse_signature(Stmt& s) {
    expect_op("(");
    while (!is_op(")")) {
      if (!s.params.empty()) expect_op(",");
      // Checking again after the comma allows a trailing one, as in "(a, b,)". A comma before the
      // first parameter still fails, because a name is expected there.
      if (is_op(")")) break;
      Param p;
      p.name = expect_name();
      check_assignable_name(p.name);
      if (skip_op("=")) p.default_value = parse_expression(true);
      else if (!s.params.empty() && s.params.back().default_value) fail("non-default argument follows default argument");
      s.params.push_back(std::move(p));
    }
    expect_op(")");
  }

  StmtPtr parse_macro() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::Macro, next().line);
    s->text = expect_name();
    check_assignable_name(s->text);
    parse_signature(*s);
    int saved = loop_depth_;
    // A macro body is not part of the loop it is written in, so break and continue must not count
    // that loop. Call blocks do the same.
    loop_depth_ = 0;
    s->body = parse_statements({"endmacro"}, true);
    loop_depth_ = saved;
    return s;
  }

  StmtPtr parse_call_block() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::CallBlock, next().line);
    if (is_op("(")) parse_signature(*s);
    s->expr = parse_expression(true);
    // The outermost node must be the call itself: "f()" is accepted, but "f()|upper" yields a
    // Filter node and is refused.
    if (s->expr->kind != Expr::Kind::Call) fail("expected call");
    int saved = loop_depth_;
    loop_depth_ = 0;
    s->body = parse_statements({"endcall"}, true);
    loop_depth_ = saved;
    return s;
  }

  StmtPtr parse_filter_block() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::FilterBlock, next().line);
    s->filter = parse_filter(nullptr, true);
    s->body = parse_statements({"endfilter"}, true);
    return s;
  }

  StmtPtr parse_with() {
    auto s = std::make_unique<Stmt>(Stmt::Kind::With, next().line);
    while (cur().type != T::BlockEnd) {
      if (!s->targets.empty()) expect_op(",");
      s->targets.push_back(parse_assign_target(true, {}, false));
      expect_op("=");
      // Reads a single expression, not a bare tuple, so the comma in "with a = 1, b = 2" starts
      // the next pair. Targets and values stay the same length, and equal positions belong
      // together.
      s->values.push_back(parse_expression(true));
    }
    s->body = parse_statements({"endwith"}, true);
    return s;
  }

  // Macro and parameter names come straight from expect_name() and never pass through
  // parse_primary(), which turns these six spellings into constants. They therefore have to be
  // refused by name.
  void check_assignable_name(const std::string& n) {
    if (n == "true" || n == "false" || n == "none" || n == "True" || n == "False" || n == "None")
      fail(fmt::format("can't assign to '{}'", n));
  }

  void check_assignable(const Expr& e) {
    if (e.kind == Expr::Kind::Name) return check_assignable_name(e.name);
    if (e.kind == Expr::Kind::NSRef) return;
    if (e.kind == Expr::Kind::Tuple) {
      for (const auto& i : e.items) check_assignable(*i);
      return;
    }
    fail("can't assign to this expression");
  }

  ExprPtr parse_assign_target(bool with_tuple, const std::vector<std::string>& extra_end, bool with_namespace) {
    ExprPtr target;
    // One token of lookahead tells "ns.x" from a plain name before anything is consumed. This form
    // is taken alone and cannot be an item of a tuple target.
    if (with_namespace && cur().type == T::Name && look().type == T::Op && look().text == ".") {
      target = make(Expr::Kind::NSRef);
      target->name = next().text;
      next();
      target->attr = expect_name();
      return target;
    }
    if (with_tuple) target = parse_tuple(true, true, extra_end, false);
    else target = parse_primary();
    if (target->kind == Expr::Kind::Const) fail(fmt::format("can't assign to '{}'", to_str(target->value)));
    check_assignable(*target);
    return target;
  }

  // Expressions -----------------------------------------------------------------------------

  bool is_tuple_end(const std::vector<std::string>& extra_end) const {
    if (cur().type == T::VarEnd || cur().type == T::BlockEnd || cur().type == T::Eof) return true;
    if (is_op(")")) return true;
    if (cur().type == T::Name)
      for (const auto& e : extra_end)
        if (cur().text == e) return true;
    return false;
  }

  // The comma makes the tuple, not the parentheses: "a" returns a itself, "a," a tuple of one
  // item, and "a, b" a tuple of two. With no items at all, only explicit_parens allows the result,
  // which is how "()" becomes an empty tuple.
  ExprPtr parse_tuple(bool simplified, bool with_condexpr, const std::vector<std::string>& extra_end,
                      bool explicit_parens) {
    int line = cur().line;
    std::vector<ExprPtr> args;
    bool is_tuple = false;
    while (true) {
      if (!args.empty()) expect_op(",");
      if (is_tuple_end(extra_end)) break;
      args.push_back(simplified ? parse_primary() : parse_expression(with_condexpr));
      if (is_op(",")) is_tuple = true;
      else break;
    }
    if (!is_tuple) {
      if (!args.empty()) return std::move(args[0]);
      if (!explicit_parens) fail(fmt::format("Expected an expression, got {}", describe(cur())));
    }
    auto t = std::make_unique<Expr>(Expr::Kind::Tuple, line);
    t->items = std::move(args);
    return done(std::move(t));
  }

  ExprPtr parse_expression(bool with_condexpr) {
    Depth d(*this);
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  // For "x if c else y" the node holds c in a, x in b and y in c; without an else, c stays null.
  // The else part calls this function again, so chained conditions nest to the right.
  ExprPtr parse_condexpr() {
    ExprPtr e1 = parse_or();
    while (is_name("if")) {
      auto n = make(Expr::Kind::CondExpr);
      next();
      n->a = parse_or();
      n->b = std::move(e1);
      if (skip_name("else")) n->c = parse_condexpr();
      e1 = done(std::move(n));
    }
    return e1;
  }

  // The node takes its line from the left operand, which has to be read before that operand is
  // moved in.
  ExprPtr binary(Expr::Kind k, ExprPtr l, ExprPtr r, std::string op = {}) {
    auto n = std::make_unique<Expr>(k, l->line);
    n->a = std::move(l);
    n->b = std::move(r);
    n->name = std::move(op);
    return done(std::move(n));
  }

  // Start of the precedence ladder. Each level reads its operands through the next tighter one:
  // or, and, not, comparisons, + and -, ~, then * / // %, then **, then signs. The loops group to
  // the left, so "a or b or c" becomes "(a or b) or c".
  ExprPtr parse_or() {
    ExprPtr l = parse_and();
    while (skip_name("or")) l = binary(Expr::Kind::Or, std::move(l), parse_and());
    return l;
  }
  ExprPtr parse_and() {
    ExprPtr l = parse_not();
    while (skip_name("and")) l = binary(Expr::Kind::And, std::move(l), parse_not());
    return l;
  }
  // Sits above comparisons, so "not a == b" negates the whole comparison.
  ExprPtr parse_not() {
    if (is_name("not")) {
      Depth d(*this);
      auto n = make(Expr::Kind::Not);
      next();
      n->a = parse_not();
      return done(std::move(n));
    }
    return parse_compare();
  }
  // A chain becomes one node: "1 < x < 5" gives items 1, x, 5 and ops "<", "<", where ops[i]
  // stands between items[i] and items[i + 1]. There is always one more item than operators.
  ExprPtr parse_compare() {
    ExprPtr e = parse_math1();
    std::vector<std::string> ops;
    std::vector<ExprPtr> items;
    while (true) {
      if (cur().type == T::Op && (cur().text == "==" || cur().text == "!=" || cur().text == "<" ||
                                  cur().text == "<=" || cur().text == ">" || cur().text == ">=")) {
        ops.push_back(next().text);
      } else if (skip_name("in")) {
        ops.push_back("in");
      } else if (is_name("not") && look().type == T::Name && look().text == "in") {
        next();
        next();
        ops.push_back("notin");
      } else {
        break;
      }
      items.push_back(parse_math1());
    }
    if (ops.empty()) return e;
    auto n = std::make_unique<Expr>(Expr::Kind::Compare, e->line);
    n->items.push_back(std::move(e));
    for (auto& i : items) n->items.push_back(std::move(i));
    n->ops = std::move(ops);
    return done(std::move(n));
  }
  ExprPtr parse_math1() {
    ExprPtr l = parse_concat();
    while (is_op("+") || is_op("-")) {
      std::string op = next().text;
      l = binary(Expr::Kind::Binary, std::move(l), parse_concat(), op);
    }
    return l;
  }
  // Binds tighter than + and -, so "a ~ b + c" is "(a ~ b) + c". All operands of a chain share one
  // node, so a long chain does not grow taller with each operand.
  ExprPtr parse_concat() {
    ExprPtr first = parse_math2();
    if (!is_op("~")) return first;
    auto n = std::make_unique<Expr>(Expr::Kind::Concat, first->line);
    n->items.push_back(std::move(first));
    while (skip_op("~")) n->items.push_back(parse_math2());
    return done(std::move(n));
  }
  ExprPtr parse_math2() {
    ExprPtr l = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      std::string op = next().text;
      l = binary(Expr::Kind::Binary, std::move(l), parse_pow(), op);
    }
    return l;
  }
  // Groups to the left, unlike Python: "2 ** 3 ** 2" is built as "(2 ** 3) ** 2", which is 64 and
  // not 512.
  ExprPtr parse_pow() {
    ExprPtr l = parse_unary(true);
    while (skip_op("**")) l = binary(Expr::Kind::Binary, std::move(l), parse_unary(true), "**");
    return l;
  }
  // The operand of a sign is read without filters, so "-x|abs" filters the negated value, while
  // "-x.y" negates the attribute. A sign also binds tighter than a power: "-2 ** 2" is "(-2) **
  // 2".
  ExprPtr parse_unary(bool with_filter) {
    Depth d(*this);
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      node = make(is_op("-") ? Expr::Kind::Neg : Expr::Kind::Pos);
      next();
      node->a = parse_unary(false);
      node = done(std::move(node));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr parse_primary() {
    Depth d(*this);
    const Token& t = cur();
    if (t.type == T::Name) {
      auto n = make(Expr::Kind::Const);
      const std::string& s = t.text;
      if (s == "true" || s == "True") n->value = true;
      else if (s == "false" || s == "False") n->value = false;
      else if (s == "none" || s == "None") n->value = nullptr;
      else {
        n->kind = Expr::Kind::Name;
        n->name = s;
      }
      next();
      return n;
    }
    if (t.type == T::String) {
      auto n = make(Expr::Kind::Const);
      // Neighbouring string literals are joined, so "a" "b" is the single constant "ab".
      std::string s;
      while (cur().type == T::String) s += next().text;
      n->value = std::move(s);
      return n;
    }
    if (t.type == T::Int) {
      auto n = make(Expr::Kind::Const);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
      (void)p;
      // The largest literal is 9223372036854775807. The sign is a separate token, so the digits
      // have to fit on their own even after a minus.
      if (ec != std::errc()) fail("integer literal too large");
      n->value = v;
      next();
      return n;
    }
    if (t.type == T::Float) {
      auto n = make(Expr::Kind::Const);
      n->value = std::strtod(t.text.c_str(), nullptr);
      next();
      return n;
    }
    if (is_op("(")) {
      next();
      ExprPtr e = parse_tuple(false, true, {}, true);
      expect_op(")");
      return e;
    }
    if (is_op("[")) {
      auto n = make(Expr::Kind::List);
      next();
      while (!is_op("]")) {
        if (!n->items.empty()) expect_op(",");
        if (is_op("]")) break;
        n->items.push_back(parse_expression(true));
      }
      expect_op("]");
      return done(std::move(n));
    }
    if (is_op("{")) {
      auto n = make(Expr::Kind::Dict);
      next();
      while (!is_op("}")) {
        if (!n->items.empty()) expect_op(",");
        if (is_op("}")) break;
        // Keys and values alternate in one list: {a: 1, b: 2} gives items a, 1, b, 2. Keys are at
        // even positions, and each pass adds a full pair.
        n->items.push_back(parse_expression(true));
        expect_op(":");
        n->items.push_back(parse_expression(true));
      }
      expect_op("}");
      return done(std::move(n));
    }
    if (t.type == T::Eof || t.type == T::VarEnd || t.type == T::BlockEnd)
      fail(fmt::format("unexpected {}", describe(t)));
    fail(fmt::format("unexpected {}", describe(t)));
  }

  ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(".") || is_op("[")) node = parse_subscript(std::move(node));
      else if (is_op("(")) node = parse_call(std::move(node));
      else return node;
    }
  }

  // Runs after parse_postfix() and wraps the node once per filter or test. A "(" seen here calls
  // the result of what came before, as in "x|f(1)(2)".
  ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) node = parse_filter(std::move(node), false);
      else if (is_name("is")) node = parse_test(std::move(node));
      else if (is_op("(")) node = parse_call(std::move(node));
      else return node;
    }
  }

  ExprPtr parse_subscript(ExprPtr node) {
    Depth d(*this);
    if (skip_op(".")) {
      const Token& a = cur();
      if (a.type == T::Name) {
        auto n = make(Expr::Kind::Getattr);
        n->name = next().text;
        n->a = std::move(node);
        return done(std::move(n));
      }
      // A number after the dot is an index: "a.0" builds the same Getitem node as "a[0]".
      if (a.type != T::Int) fail("expected name or number");
      auto n = make(Expr::Kind::Getitem);
      auto idx = make(Expr::Kind::Const);
      idx->value = static_cast<std::int64_t>(std::strtoll(a.text.c_str(), nullptr, 10));
      next();
      n->a = std::move(node);
      n->b = std::move(idx);
      return done(std::move(n));
    }
    auto n = make(Expr::Kind::Getitem);
    expect_op("[");
    std::vector<ExprPtr> args;
    while (!is_op("]")) {
      if (!args.empty()) expect_op(",");
      args.push_back(parse_subscribed());
    }
    expect_op("]");
    n->a = std::move(node);
    if (args.size() == 1) {
      n->b = std::move(args[0]);
    } else {
      // Several subscripts separated by commas become one tuple key, so "a[1, 2]" is looked up
      // once with the pair.
      n->b = make(Expr::Kind::Tuple);
      n->b->items = std::move(args);
      n->b = done(std::move(n->b));
    }
    return done(std::move(n));
  }

  ExprPtr parse_subscribed() {
    // A finished slice always has three items, start, stop and step, with null for a part left
    // out: "1:" gives 1, null, null and ":3" gives null, 3, null. Without a colon the plain
    // expression is returned and this node is dropped.
    auto slice = make(Expr::Kind::Slice);
    if (skip_op(":")) {
      slice->items.push_back(nullptr);
    } else {
      ExprPtr e = parse_expression(true);
      if (!skip_op(":")) return e;
      slice->items.push_back(std::move(e));
    }
    if (is_op(":") || is_op("]") || is_op(",")) slice->items.push_back(nullptr);
    else slice->items.push_back(parse_expression(true));
    if (skip_op(":")) {
      if (is_op("]") || is_op(",")) slice->items.push_back(nullptr);
      else slice->items.push_back(parse_expression(true));
    } else {
      slice->items.push_back(nullptr);
    }
    return slice;
  }

  // Shared by calls, filters and tests. Positional arguments come first, and neither they nor
  // keywords may follow "*" or "**". A "*" may follow keywords but not "**", and each of the two
  // may appear once.
  void parse_call_args(Expr& n) {
    expect_op("(");
    // A flag is needed because the arguments go to four different places, so no single list shows
    // whether one has been read. A comma before the closing parenthesis is allowed.
    bool require_comma = false;
    while (!is_op(")")) {
      if (require_comma) {
        expect_op(",");
        if (is_op(")")) break;
      }
      if (is_op("*")) {
        if (n.dyn_args || n.dyn_kwargs) fail("invalid syntax for function call expression");
        next();
        n.dyn_args = parse_expression(true);
      } else if (is_op("**")) {
        if (n.dyn_kwargs) fail("invalid syntax for function call expression");
        next();
        n.dyn_kwargs = parse_expression(true);
      } else if (cur().type == T::Name && look().type == T::Op && look().text == "=") {
        if (n.dyn_args || n.dyn_kwargs) fail("invalid syntax for function call expression");
        std::string key = next().text;
        next();
        n.kwargs.emplace_back(std::move(key), parse_expression(true));
      } else {
        if (n.dyn_args || n.dyn_kwargs || !n.kwargs.empty()) fail("invalid syntax for function call expression");
        n.items.push_back(parse_expression(true));
      }
      require_comma = true;
    }
    expect_op(")");
  }

  ExprPtr parse_call(ExprPtr node) {
    Depth d(*this);
    auto n = make(Expr::Kind::Call);
    n->a = std::move(node);
    parse_call_args(*n);
    return done(std::move(n));
  }

  // With start_inline the first filter has no leading "|", as in a filter block, and the input may
  // be null. Each filter wraps the one before it, so "x|f|g" becomes g applied to f applied to x.
  // Dots join into the name: "x|f.g" uses one filter called "f.g".
  ExprPtr parse_filter(ExprPtr node, bool start_inline) {
    while (is_op("|") || start_inline) {
      Depth d(*this);
      if (!start_inline) next();
      auto n = make(Expr::Kind::Filter);
      n->name = expect_name();
      while (skip_op(".")) n->name += "." + expect_name();
      if (is_op("(")) parse_call_args(*n);
      n->a = std::move(node);
      node = done(std::move(n));
      start_inline = false;
    }
    return node;
  }

  ExprPtr parse_test(ExprPtr node) {
    Depth d(*this);
    auto n = make(Expr::Kind::Test);
    next();  // is
    bool negated = skip_name("not");
    n->name = expect_name();
    while (skip_op(".")) n->name += "." + expect_name();
    if (is_op("(")) {
      parse_call_args(*n);
    } else if ((cur().type == T::Name || cur().type == T::String || cur().type == T::Int ||
                cur().type == T::Float || is_op("(") || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail("You cannot chain multiple tests with is");
      // A single argument may be given without parentheses, as in "x is divisibleby 3". It takes
      // attributes, subscripts and calls but no operators or filters, and the words excluded above
      // keep "a if x is defined else b" from treating "else" as an argument.
      n->items.push_back(parse_postfix(parse_primary()));
    }
    n->a = std::move(node);
    n = done(std::move(n));
    if (!negated) return n;
    // "x is not f" becomes a Not node around the finished test, so the test node itself carries no
    // negation.
    auto neg = std::make_unique<Expr>(Expr::Kind::Not, n->line);
    neg->a = std::move(n);
    return done(std::move(neg));
  }

  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  // Number of Depth guards now alive, shared by statements and expressions, so nesting of both
  // kinds counts against the same limit.
  int depth_ = 0;
  // Number of loop bodies around the current position, counted afresh inside macro bodies, call
  // blocks and loop else parts.
  int loop_depth_ = 0;
};

}  // namespace

std::shared_ptr<const ast::Template> parse_template(std::string_view source, const Settings& settings) {
  // A parser serves one template, since its position is never reset. Errors from both steps leave
  // as exceptions, so a returned tree covers the whole source.
  return Parser(tokenize(source, settings)).run();
}

}  // namespace qorv_zavodizod::jinja
