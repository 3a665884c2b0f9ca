// Parses and renders arbitrary templates in the default, restricted and chat environments, and
// lists their undeclared names. Any exception other than a template error is a bug, and so is
// any crash, hang or runaway allocation.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "jinja/jinja.hpp"

namespace jinja = qorv_zavodizod::jinja;

namespace {

// Caps shared by all three environments, so a runaway template ends early instead of stalling the
// run or exhausting memory.
jinja::Settings fuzz_settings() {
  jinja::Settings s;
  s.limits.max_output = 1 << 20;
  s.limits.max_items = 1 << 16;
  s.limits.max_loop_iterations = 20'000;
  s.limits.max_range = 10'000;
  return s;
}

// Each environment is built on first use and kept for later inputs, so the returned reference
// stays valid.
const jinja::Environment& environment(unsigned which) {
  static const jinja::Environment plain(fuzz_settings());
  static const jinja::Environment restricted = [] {
    jinja::Settings s = fuzz_settings();
    // A single brace also begins Jinja's usual block and comment openers, and "#" begins "##", so
    // the lexer has to choose between overlapping delimiters.
    s.variable_start_string = "{";
    s.variable_end_string = "}";
    s.line_statement_prefix = "#";
    s.line_comment_prefix = "##";
    jinja::Environment env(s);
    env.set_globals(std::make_shared<const jinja::GlobalMap>(jinja::safe_builtin_globals()));
    return env;
  }();
  static const jinja::Environment chat = [] {
    // Lends only its filters and globals; the settings are set afresh so that the fuzz limits
    // apply here too.
    jinja::Environment base = jinja::chat_template_environment();
    jinja::Settings s = fuzz_settings();
    s.trim_blocks = true;
    s.lstrip_blocks = true;
    s.undefined = jinja::UndefinedBehavior::Strict;
    jinja::Environment env(s);
    env.set_filters(base.filters());
    env.set_globals(base.globals());
    return env;
  }();
  switch (which % 3) {
    case 0: return plain;
    case 1: return restricted;
    default: return chat;
  }
}

const boost::json::object& context() {
  // Mixes value types, nesting and a non-ASCII character, so that lookups, loops and filters meet
  // both fitting and unfitting operands.
  static const boost::json::object ctx = boost::json::parse(R"({
    "messages": [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi \u00e9"},
                 {"role": "assistant", "content": "ok", "tool_calls": [{"function": {"name": "f", "arguments": {"a": 1}}}]}],
    "items": [3, 1.5, "x", null, true, [1, 2], {"k": "v"}],
    "name": "Ann", "n": 7, "f": 0.1, "flag": false, "bos_token": "<s>", "eos_token": "</s>",
    "add_generation_prompt": true
  })").as_object();
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the environment and the rest is the template: byte 7 gives 7 % 3 = 1, the
  // restricted one.
  const jinja::Environment& env = environment(data[0]);
  std::string source(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    // A template that fails to parse leaves for the catch here, so name listing and rendering are
    // skipped.
    auto tree = env.parse(source);
    (void)env.undeclared_variables(*tree);
    (void)env.from_string(source).render(context());
  } catch (const jinja::TemplateError&) {
  }
  return 0;
}
