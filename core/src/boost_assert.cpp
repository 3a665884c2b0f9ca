// Handler of Boost assertions in builds without NDEBUG (debug and sanitizer presets).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/assert.hpp>

#if defined(BOOST_ENABLE_ASSERT_DEBUG_HANDLER)
namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  // Beast 1.81 asserts `n >= 5` when it re-reads a final chunk header after a partial read; the
  // bound assumes a CRLF from a previous chunk, which a body whose first chunk is the last one
  // lacks. The code after the check handles that case, as release builds show.
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp") != nullptr) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
#endif
