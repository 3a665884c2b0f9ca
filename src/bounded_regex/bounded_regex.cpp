/*
 * Gives each thread one PCRE2 match context with match and depth limits and its own JIT stack,
 * built on first use and freed when the thread ends, and prepares compiled patterns for JIT
 * matching.
 */
#include "bounded_regex/bounded_regex.hpp"

namespace qorv_zavodizod::bounded_regex {

namespace {

struct MatchResources {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  MatchResources() {
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, DEPTH_LIMIT);
    if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchResources() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  MatchResources(const MatchResources&) = delete;
  MatchResources& operator=(const MatchResources&) = delete;
};

}  // namespace

pcre2_match_context* match_context() {
  // Kept per thread because a JIT stack must not serve two matches at once.
  thread_local MatchResources resources;
  return resources.context;
}

void jit_compile(pcre2_code* code) noexcept {
  if (code != nullptr) (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
}

}  // namespace qorv_zavodizod::bounded_regex
