// PCRE2 matching under one work budget, shared by every matcher of patterns or texts that come
// from outside: a match limit, a depth limit and a JIT stack per thread.
#pragma once

#include <cstdint>

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

namespace qorv_zavodizod::bounded_regex {

// Backtracking steps allowed per match (JIT and interpreter alike).
inline constexpr std::uint32_t MATCH_LIMIT = 2'000'000;
// Nesting of backtracking frames allowed per interpreted match.
inline constexpr std::uint32_t DEPTH_LIMIT = 10'000;

// This thread's match context: the limits above and a JIT stack of up to 1 MiB. Pass it to every
// pcre2_match; a match over the budget returns PCRE2_ERROR_MATCHLIMIT or PCRE2_ERROR_DEPTHLIMIT
// (or PCRE2_ERROR_JIT_STACKLIMIT), never a silent "no match".
pcre2_match_context* match_context();

// Compiles `code` for JIT matching when the platform allows it; otherwise matching stays
// interpreted, under the same limits.
void jit_compile(pcre2_code* code) noexcept;

}  // namespace qorv_zavodizod::bounded_regex
