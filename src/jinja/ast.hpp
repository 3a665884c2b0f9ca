// Syntax tree of a parsed template.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "jinja/value.hpp"

namespace qorv_zavodizod::jinja::ast {

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Expr {
  enum class Kind {
    Const,     // value
    Name,      // name
    NSRef,     // name.attr as an assignment target
    List,      // items
    Tuple,     // items
    Dict,      // items: key, value, key, value, ...
    Getattr,   // a.name
    Getitem,   // a[b]
    Slice,     // items: start, stop, step (each may be null)
    Call,      // a(items, kwargs)
    Filter,    // a|name(items, kwargs); a is null in filter blocks
    Test,      // a is name(items, kwargs)
    Neg, Pos, Not,  // a
    Binary,    // a op b: + - * / // % **
    Concat,    // items joined with ~
    Compare,   // items[0] ops[0] items[1] ...
    And, Or,   // a, b
    CondExpr,  // b if a else c (c may be null)
  };
  Kind kind;
  int line = 1;
  Value value;
  std::string name;  // name, attribute, filter, test, binary operator
  std::string attr;  // NSRef attribute
  ExprPtr a, b, c;
  std::vector<ExprPtr> items;
  std::vector<std::pair<std::string, ExprPtr>> kwargs;
  std::vector<std::string> ops;
  ExprPtr dyn_args, dyn_kwargs;
  int height = 1;  // levels of sub-expressions, this one included

  Expr(Kind k, int l) : kind(k), line(l) {}
};

struct Param {
  std::string name;
  ExprPtr default_value;  // may be null
};

struct Stmt {
  enum class Kind {
    Data,         // text
    Output,       // expr
    If,           // expr, body, elifs, else_body
    For,          // target, expr (iterable), test, body, else_body, recursive
    Set,          // target, expr
    SetBlock,     // target, filter (may be null), body
    Macro,        // name, params, body
    CallBlock,    // expr (the call), params, body
    FilterBlock,  // filter, body
    With,         // targets, values, body
    Scope,        // body (plain nested block, e.g. a no-op extension block)
    Break, Continue,
    Load,         // include/import/from/extends: always refused
  };
  Kind kind;
  int line = 1;
  std::string text;
  ExprPtr expr, target, test, filter;
  Body body, else_body;
  std::vector<std::pair<ExprPtr, Body>> elifs;
  std::vector<Param> params;
  std::vector<ExprPtr> targets, values;
  bool recursive = false;
  bool uses_loop = false;  // a for body that reads `loop`

  Stmt(Kind k, int l) : kind(k), line(l) {}
};

struct Template {
  Body body;
};

}  // namespace qorv_zavodizod::jinja::ast
