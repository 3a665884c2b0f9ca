#include <gtest/gtest.h>

#include <chrono>

#include "qorv_zavodizod/utils/retry_after.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace u = qorv_zavodizod::utils;
using std::chrono::system_clock;

namespace {

// 2015-10-21 07:28:00 UTC plus a fraction of a second.
system_clock::time_point clock_at(double fraction) {
  return system_clock::time_point(std::chrono::seconds(1445412480)) +
         std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(fraction));
}

}  // namespace

TEST(ParseRetryAfter, Table) {
  struct Case {
    u::HeaderList headers;
    std::optional<std::int64_t> expected;
  };
  const auto now = clock_at(0.0);
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"content-type", "text/plain"}}, std::nullopt},
      // Seconds, any letter case of the name; blanks around a number are fine.
      {{{"retry-after", "30"}}, 30},
      {{{"Retry-After", "30"}}, 30},
      {{{"RETRY-AFTER", " 30 "}}, 30},
      {{{"retry-after", "2.01"}}, 3},
      {{{"retry-after", "1.2"}}, 2},
      {{{"retry-after", "0"}}, 0},
      {{{"retry-after", "-3"}}, 0},
      {{{"retry-after", "-0.5"}}, 0},
      {{{"retry-after", "+4"}}, 4},
      {{{"retry-after", "1e3"}}, 1000},
      {{{"retry-after", ""}}, std::nullopt},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{{"retry-after", "0x10"}}, std::nullopt},
      {{{"retry-after", "inf"}}, std::nullopt},
      {{{"retry-after", "NaN"}}, std::nullopt},
      // Milliseconds: rounded up; the header alone decides, even when unreadable.
      {{{"retry-after-ms", "1500"}}, 2},
      {{{"retry-after-ms", "0"}}, 0},
      {{{"retry-after-ms", "-200"}}, 0},
      {{{"retry-after-ms", "0.5"}}, 1},
      {{{"retry-after", "60"}, {"Retry-After-Ms", "250"}}, 1},
      {{{"retry-after-ms", "later"}, {"retry-after", "60"}}, std::nullopt},
      {{{"retry-after-ms", "Infinity"}}, std::nullopt},
      // A later name replaces an earlier one that differs only in case.
      {{{"retry-after", "5"}, {"Retry-After", "7"}}, 7},
      // Huge values are range-checked before conversion and capped.
      {{{"retry-after", "1e30"}}, u::RETRY_AFTER_MAX_SECONDS},
      {{{"retry-after", "1e400"}}, std::nullopt},
      {{{"retry-after", "9223372036854775807"}}, u::RETRY_AFTER_MAX_SECONDS},
      {{{"retry-after-ms", "1e300"}}, u::RETRY_AFTER_MAX_SECONDS},
      {{{"retry-after", "1e-400"}}, 0},
      // HTTP dates, taken as UTC.
      {{{"retry-after", "Wed, 21 Oct 2015 07:29:30 GMT"}}, 90},
      {{{"retry-after", "wed, 21 oct 2015 07:29:30 gmt"}}, 90},
      {{{"retry-after", "Wed,  21   Oct 2015 07:29:30\tGMT"}}, 90},
      {{{"retry-after", "Mon, 21 Oct 2015 07:29:30 GMT"}}, 90},  // weekday not compared
      {{{"retry-after", "Wed, 21 Oct 2015 7:29:30 GMT"}}, 90},
      {{{"retry-after", "Tue, 20 Oct 2015 07:28:00 GMT"}}, 0},
      {{{"retry-after", "Sat, 31 Feb 2015 07:28:00 GMT"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:60 GMT"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:29:30 UTC"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:29:30 +0000"}}, std::nullopt},
      {{{"retry-after", "Sunday, 06-Nov-94 08:49:37 GMT"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:29:30 GMT later"}}, std::nullopt},
      {{{"retry-after", " Wed, 21 Oct 2015 07:29:30 GMT"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:29:30 GMT "}}, std::nullopt},
      {{{"retry-after", "Thu, 29 Feb 2016 07:28:00 GMT"}}, 11318400},  // leap day exists (capped below)
  };
  for (const auto& c : cases) {
    const auto got = u::parse_retry_after(c.headers, now);
    const auto want = c.expected && *c.expected > u::RETRY_AFTER_MAX_SECONDS ? u::RETRY_AFTER_MAX_SECONDS : c.expected;
    EXPECT_EQ(got, want) << (c.headers.empty() ? "(none)" : c.headers.back().second);
  }
}

TEST(ParseRetryAfter, DateIgnoresTheFractionOfTheCurrentSecond) {
  for (double fraction : {0.0, 0.001, 0.5, 0.999}) {
    EXPECT_EQ(u::parse_retry_after({{"retry-after", "Wed, 21 Oct 2015 07:29:30 GMT"}}, clock_at(fraction)), 90)
        << fraction;
  }
  // The overload without a clock reads the system clock: a date long past gives 0.
  EXPECT_EQ(u::parse_retry_after({{"retry-after", "Wed, 21 Oct 2015 07:29:30 GMT"}}), 0);
}

}  // namespace QORV_UNITY_ID
