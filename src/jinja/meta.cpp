// Undeclared-variable analysis: the names a template resolves from its context. Scopes are
// tracked frame by frame; a frame nested in a statement is analysed after its enclosing frame
// is complete, so it sees every name the enclosing frame stores.
#include <functional>
#include <map>
#include <set>

#include "jinja/runtime.hpp"

namespace qorv_zavodizod::jinja {
namespace {

using ast::Expr;
using ast::Stmt;

// References are keyed by name within a frame, so a later branch's entry for a name replaces
// an earlier one when branches merge.
struct Symbols {
  // Only Resolve puts a name in the result. Param marks a name the frame binds itself, Alias one
  // that an enclosing frame already refers to, and Undefined one first stored here before any
  // read.
  enum class Load { Param, Resolve, Alias, Undefined };
  // Null for the outermost frame and not owned. Branch copies keep the same parent, because they
  // stand in for the same frame rather than for a nested one.
  const Symbols* parent = nullptr;
  std::set<std::string> refs;
  std::map<std::string, Load> loads;
  std::set<std::string> stores;

  bool find_ref(const std::string& name) const {
    for (const Symbols* s = this; s; s = s->parent)
      if (s->refs.count(name)) return true;
    return false;
  }
  void define_ref(const std::string& name, Load load) {
    refs.insert(name);
    loads[name] = load;
  }
};

class Analyzer {
 public:
  explicit Analyzer(std::set<std::string>& out) : out_(out) {}

  // Analyses one frame, then the frames nested in it.
  void frame(Symbols& sym, const std::function<void(Analyzer&)>& visit) {
    // A separate analyzer gives each frame its own job list. The jobs capture that analyzer as
    // their "this", so they must run before it goes out of scope. Names are collected only after
    // the visit, because a later step can still change an entry, as macro() does when it turns
    // Resolve into Param.
    Analyzer a(out_);
    a.sym_ = &sym;
    visit(a);
    for (const auto& [name, load] : sym.loads)
      if (load == Symbols::Load::Resolve) out_.insert(name);
    for (auto& job : a.jobs_) job(sym);
  }

  void body(const ast::Body& b) {
    for (const auto& s : b) stmt(*s);
  }

  void stmt(const Stmt& s) {
    switch (s.kind) {
      case Stmt::Kind::Data:
      case Stmt::Kind::Break:
      case Stmt::Kind::Continue: return;
      case Stmt::Kind::Output: expr(s.expr.get()); return;
      case Stmt::Kind::Load: expr(s.expr.get()); return;
      case Stmt::Kind::If: {
        expr(s.expr.get());
        Symbols* original = sym_;
        auto branch = [&](const std::function<void()>& fn) {
          // Each branch works on a copy, so a name stored in one does not look assigned in the
          // next. Jobs queued inside a branch never see the copy: they receive the frame's merged
          // symbols once the visit is over.
          Symbols copy = *original;
          sym_ = &copy;
          fn();
          sym_ = original;
          return copy;
        };
        std::vector<Symbols> branches;
        branches.push_back(branch([&] { body(s.body); }));
        branches.push_back(branch([&] { elifs(s); }));
        branches.push_back(branch([&] { body(s.else_body); }));
        branch_update(*original, branches);
        return;
      }
      case Stmt::Kind::For: {
        expr(s.expr.get());
        const Stmt* st = &s;
        // Body, else part and filter test are three sibling frames under the enclosing one, so the
        // loop target is unknown in the else part. "loop" must be defined before the body is
        // visited, or its first read would be recorded as Resolve.
        jobs_.push_back([this, st](Symbols& parent) {
          std::set<std::string> loop_names;
          collect(st->body, loop_names);
          Symbols loop;
          loop.parent = &parent;
          if (st->recursive || loop_names.count("loop")) loop.define_ref("loop", Symbols::Load::Param);
          frame(loop, [st](Analyzer& a) {
            a.target(*st->target, true);
            a.body(st->body);
          });
          if (!st->else_body.empty()) {
            Symbols e;
            e.parent = &parent;
            frame(e, [st](Analyzer& a) { a.body(st->else_body); });
          }
          if (st->test) {
            Symbols t;
            t.parent = &parent;
            frame(t, [st](Analyzer& a) {
              a.target(*st->target, true);
              a.expr(st->test.get());
            });
          }
        });
        return;
      }
      case Stmt::Kind::Set:
        // The value is read before the target is stored, so "set x = x" still reports x when
        // nothing has defined it earlier.
        expr(s.expr.get());
        target(*s.target, false);
        return;
      case Stmt::Kind::SetBlock: {
        target(*s.target, false);
        const Stmt* st = &s;
        child([st](Analyzer& a) {
          a.body(st->body);
          a.expr(st->filter.get());
        });
        return;
      }
      case Stmt::Kind::Macro: {
        store(s.text);
        const Stmt* st = &s;
        child([st](Analyzer& a) { a.macro(*st); });
        return;
      }
      case Stmt::Kind::CallBlock: {
        expr(s.expr.get());
        const Stmt* st = &s;
        child([st](Analyzer& a) { a.macro(*st); });
        return;
      }
      case Stmt::Kind::FilterBlock: {
        expr(s.filter.get());
        const Stmt* st = &s;
        child([st](Analyzer& a) {
          a.body(st->body);
          a.expr(st->filter.get());
        });
        return;
      }
      case Stmt::Kind::With: {
        // Values belong to the enclosing frame and targets to the inner one, so in "with a = a"
        // the right-hand a is looked up outside and can be reported.
        for (const auto& v : s.values) expr(v.get());
        const Stmt* st = &s;
        child([st](Analyzer& a) {
          for (const auto& t : st->targets) a.target(*t, false);
          a.body(st->body);
        });
        return;
      }
      case Stmt::Kind::Scope: {
        const Stmt* st = &s;
        child([st](Analyzer& a) { a.body(st->body); });
        return;
      }
    }
  }

 private:
  // Each "elif" is an if statement of its own with neither elif nor else, visited in turn.
  void elifs(const Stmt& s) {
    for (const auto& [test, b] : s.elifs) {
      expr(test.get());
      Symbols* original = sym_;
      // Only the first copy is visited; the other two stand for the empty elif and else parts. A
      // name first stored here therefore counts 1 of 3 in branch_update().
      std::vector<Symbols> branches(3, *original);
      sym_ = &branches[0];
      body(b);
      sym_ = original;
      branch_update(*original, branches);
    }
  }

  void branch_update(Symbols& self, const std::vector<Symbols>& branches) {
    // Counting has to finish before the merge below, which adds the branches' stores to self and
    // would make every name look stored already.
    std::map<std::string, std::size_t> stores;
    for (const auto& b : branches)
      for (const auto& t : b.stores)
        if (!self.stores.count(t)) ++stores[t];
    for (const auto& b : branches) {
      self.refs.insert(b.refs.begin(), b.refs.end());
      for (const auto& [k, v] : b.loads) self.loads[k] = v;
      self.stores.insert(b.stores.begin(), b.stores.end());
    }
    for (const auto& [name, count] : stores) {
      // A name stored in all branches needs no outside value. With "if a" storing x and no other
      // part, x counts 1 of 3, so its earlier value may still be needed: Alias if an enclosing
      // frame has it, otherwise Resolve. Only the parent is searched, since the merge has already
      // put x in self.
      if (count == branches.size()) continue;
      if (self.parent && self.parent->find_ref(name)) self.loads[name] = Symbols::Load::Alias;
      else self.loads[name] = Symbols::Load::Resolve;
    }
  }

  void macro(const Stmt& s) {
    for (const auto& p : s.params) declare_parameter(p.name);
    for (const auto& p : s.params) expr(p.default_value.get());
    body(s.body);
    std::set<std::string> names;
    collect(s.body, names);
    // This runs after the body on purpose: a read of "caller" there was recorded as Resolve, and
    // declaring it now overwrites that with Param before frame() collects names.
    for (const char* special : {"caller", "kwargs", "varargs"})
      if (names.count(special)) declare_parameter(special);
  }

  void child(std::function<void(Analyzer&)> visit) {
    jobs_.push_back([this, visit](Symbols& parent) {
      Symbols inner;
      inner.parent = &parent;
      frame(inner, visit);
    });
  }

  void store(const std::string& name) {
    sym_->stores.insert(name);
    // A name read earlier in the frame keeps its entry, so printing x and then setting it reports
    // x, while the opposite order does not.
    if (sym_->refs.count(name)) return;
    if (sym_->parent && sym_->parent->find_ref(name)) {
      sym_->define_ref(name, Symbols::Load::Alias);
      return;
    }
    sym_->define_ref(name, Symbols::Load::Undefined);
  }
  void declare_parameter(const std::string& name) {
    sym_->stores.insert(name);
    sym_->define_ref(name, Symbols::Load::Param);
  }
  void load(const std::string& name) {
    if (!sym_->find_ref(name)) sym_->define_ref(name, Symbols::Load::Resolve);
  }

 public:
  void target(const Expr& t, bool as_param) {
    if (t.kind == Expr::Kind::Name) {
      if (as_param) declare_parameter(t.name);
      else store(t.name);
    } else if (t.kind == Expr::Kind::NSRef) {
      // Assigning to an attribute needs an existing object, so the name counts as read, not
      // stored.
      load(t.name);
    } else if (t.kind == Expr::Kind::Tuple) {
      for (const auto& i : t.items) target(*i, as_param);
    }
  }

  void expr(const Expr* e) {
    if (!e) return;
    if (e->kind == Expr::Kind::Name) {
      load(e->name);
      return;
    }
    if (e->kind == Expr::Kind::NSRef) {
      load(e->name);
      return;
    }
    expr(e->a.get());
    expr(e->b.get());
    expr(e->c.get());
    for (const auto& i : e->items) expr(i.get());
    for (const auto& [k, v] : e->kwargs) expr(v.get());
    expr(e->dyn_args.get());
    expr(e->dyn_kwargs.get());
  }

  static void collect(const ast::Body& b, std::set<std::string>& out) { collect_loaded_names(b, out); }

 private:
  std::set<std::string>& out_;
  Symbols* sym_ = nullptr;
  std::vector<std::function<void(Symbols&)>> jobs_;
};

}  // namespace

std::set<std::string> Environment::undeclared_variables(const ast::Template& tree) const {
  std::set<std::string> names;
  Analyzer root(names);
  Symbols sym;
  root.frame(sym, [&tree](Analyzer& a) { a.body(tree.body); });
  // Globals are removed only at the end, so the frames treat them like other names. erase()
  // returns the next iterator, which keeps the loop valid.
  for (auto it = names.begin(); it != names.end();) {
    if (globals_->count(*it)) it = names.erase(it);
    else ++it;
  }
  return names;
}

}  // namespace qorv_zavodizod::jinja
