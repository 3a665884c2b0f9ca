// Rendering state shared by the interpreter and the built-in filters, tests and globals.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "jinja/ast.hpp"
#include "jinja/jinja.hpp"

namespace qorv_zavodizod::jinja {

std::shared_ptr<const ast::Template> parse_template(std::string_view source, const Settings& settings);

struct Frame {
  std::shared_ptr<Frame> parent;
  std::unordered_map<std::string, Value> vars;
};

class Runtime {
 public:
  Runtime(const Settings& settings, const FilterMap& filters, const TestMap& tests, const GlobalMap& globals,
          const std::map<std::string, Value>& context);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::string render(const ast::Template& tpl);

  const Settings& settings;
  const Limits& limits;
  const FilterMap& filters;
  const TestMap& tests;
  const GlobalMap& globals;
  const std::map<std::string, Value>& context;

  // Limits.
  void check_size(std::size_t bytes) const;
  void check_items(std::size_t items) const;
  void tick();
  // Counts work units against Limits::max_work.
  void charge(std::uint64_t units);
  // One unit plus the bytes of a text or the items of a list or dict.
  void charge_value(const Value& v);
  void check_nesting(const Value& v) const;
  // Namespaces created while rendering; emptied when the rendering ends.
  void track(const NamespacePtr& ns);

  // Value protocol.
  [[noreturn]] void fail_undefined(const Value& v) const;
  void check_usable(const Value& v) const;  // strict or refused undefined fails
  std::string str(const Value& v) const;
  bool truth(const Value& v) const;
  // Items of a list, keys of a dict, characters of a string; each counts as a loop iteration
  // unless `count` is false for lists.
  std::vector<Value> iterate(const Value& v, bool count = true) const;
  std::size_t length(const Value& v) const;
  int compare(const Value& a, const Value& b) const;
  bool contains(const Value& container, const Value& item) const;
  Value getattr(const Value& obj, const std::string& name) const;
  Value getitem(const Value& obj, const Value& key) const;
  Value binop(const std::string& op, const Value& a, const Value& b) const;
  Value call(const Value& callee, CallArgs& args);
  Value filter(const std::string& name, CallArgs& args);
  bool test(const std::string& name, CallArgs& args);
  Value make_list(std::vector<Value> items, bool tuple = false) const;

 private:
  enum class Flow { Normal, Break, Continue };
  using FramePtr = std::shared_ptr<Frame>;

  Flow exec_body(const ast::Body& body, const FramePtr& frame);
  Flow exec(const ast::Stmt& s, const FramePtr& frame);
  void exec_for(const ast::Stmt& s, const FramePtr& frame, const Value& iterable, std::size_t depth);
  Value eval(const ast::Expr& e, const FramePtr& frame);
  Value eval_node(const ast::Expr& e, const FramePtr& frame);
  Value lookup(const std::string& name, const FramePtr& frame) const;
  void assign(const ast::Expr& target, const Value& value, const FramePtr& frame);
  void eval_args(const ast::Expr& e, const FramePtr& frame, CallArgs& out);
  Value apply_filter_chain(const ast::Expr& f, Value input, const FramePtr& frame);
  Value make_macro(const std::string& name, const std::vector<ast::Param>& params, const ast::Body& body,
                   const FramePtr& frame);
  std::string capture(const ast::Body& body, const FramePtr& frame);
  void write(std::string_view s);

  // Bounds the interpreter's own recursion (statements and expressions inside nested calls).
  struct StackGuard {
    explicit StackGuard(Runtime& rt) : rt_(rt) {
      if (++rt_.stack_ > kMaxStack) {
        --rt_.stack_;
        throw LimitError("template recursion too deep");
      }
    }
    ~StackGuard() { --rt_.stack_; }
    Runtime& rt_;
  };
  static constexpr std::size_t kMaxStack = 2000;

  std::string* out_ = nullptr;
  std::size_t stack_ = 0;
  std::uint64_t iterations_ = 0;
  std::uint64_t work_ = 0;
  std::size_t depth_ = 0;
  std::vector<FramePtr> keep_alive_;
  std::vector<NamespacePtr> namespaces_;
};

// Every name read anywhere in `body`, nested statements included.
void collect_loaded_names(const ast::Body& body, std::set<std::string>& out);

// Code points of a UTF-8 string.
std::vector<std::string_view> utf8_chars(std::string_view s);
std::size_t utf8_length(std::string_view s);

}  // namespace qorv_zavodizod::jinja
