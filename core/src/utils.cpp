/*
 * Groups independent helpers: integer enum checks, URL admission, bounded value text for logs,
 * optional package lookup and cosine similarity. URL admission parses the text, checks scheme,
 * user information and port, then classifies the host; public hosts pass, and loopback hosts pass
 * only while an allowance is held. The same classification answers the address_reach functions.
 * Shared state consists of the atomic count of loopback allowances and the map of package
 * overrides, which a mutex guards.
 */
#include "qorv_core/utils.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include <boost/json/value.hpp>
#include <boost/url/url_view.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/pyrepr.hpp"
#include "address_reach.hpp"
#include "test_seams.hpp"

namespace qorv_core {

// --- Enumeration checks -------------------------------------------------------------------------

namespace detail {

// Always throws, which is why validate_enum has no return after calling it.
void throw_invalid_int_enum(std::string_view enum_name, std::int64_t value, const std::vector<std::int64_t>& allowed) {
  std::string list;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (i) list += ", ";
    list += std::to_string(allowed[i]);
  }
  DebugInfo info;
  info.set("enum", boost::json::string_view(enum_name));
  info.set("value", value);
  throw ValueError(fmt::format("{} is not a valid {}; allowed values: {}", value, enum_name, list), std::move(info));
}

}  // namespace detail

std::int64_t validate_enum(std::int64_t value, std::initializer_list<std::int64_t> allowed,
                           std::string_view enum_name) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return value;
  detail::throw_invalid_int_enum(enum_name, value, std::vector<std::int64_t>(allowed));
}

// --- URL admission ------------------------------------------------------------------------------

namespace {

// A count and not a flag, so allowances can overlap: with two held, dropping one still leaves
// loopback allowed.
std::atomic<int> g_allow_loopback{0};

// kRefused covers addresses that are not globally reachable as well as malformed host names.
enum class HostClass { kPublic, kLoopback, kRefused };

// An address block: `base` has the first octet in its top byte, and `bits` is the prefix length.
struct V4Range {
  std::uint32_t base;
  int bits;
};

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Not globally reachable: this network, private, shared (CGNAT), link-local, protocol
// assignments, documentation, benchmarking, multicast, reserved and broadcast.
constexpr std::array<V4Range, 13> kRefusedV4 = {{
    {v4(0, 0, 0, 0), 8},
    {v4(10, 0, 0, 0), 8},
    {v4(100, 64, 0, 0), 10},
    {v4(169, 254, 0, 0), 16},
    {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},
    {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},
    {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},
    {v4(240, 0, 0, 0), 4},
}};

bool in_range(std::uint32_t addr, const V4Range& r) {
  const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
  return (addr & mask) == (r.base & mask);
}

HostClass classify_v4(std::uint32_t addr) {
  if (in_range(addr, {v4(127, 0, 0, 0), 8})) return HostClass::kLoopback;
  for (const auto& r : kRefusedV4)
    if (in_range(addr, r)) return HostClass::kRefused;
  return HostClass::kPublic;
}

// Reads four bytes in network order, so i must be at most 12.
std::uint32_t v4_at(const std::array<unsigned char, 16>& b, std::size_t i) {
  return (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) | (std::uint32_t{b[i + 2]} << 8) | b[i + 3];
}

// Checks the half-open span from `from` up to but not including `to`.
bool zero(const std::array<unsigned char, 16>& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char c) { return c == 0; });
}

HostClass classify_v6(const std::array<unsigned char, 16>& b) {
  if (zero(b, 0, 16)) return HostClass::kRefused;                       // ::
  if (zero(b, 0, 15) && b[15] == 1) return HostClass::kLoopback;        // ::1
  if (zero(b, 0, 12)) return classify_v4(v4_at(b, 12));                // ::a.b.c.d (compatible)
  if (zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF)                // ::ffff:a.b.c.d (mapped)
    return classify_v4(v4_at(b, 12));
  if (zero(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && zero(b, 10, 12))  // ::ffff:0:a.b.c.d
    return classify_v4(v4_at(b, 12));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) {  // NAT64
    if (zero(b, 4, 12)) return classify_v4(v4_at(b, 12));
    return HostClass::kRefused;                                         // 64:ff9b:1::/48, local use
  }
  if (b[0] == 0x20 && b[1] == 0x02) return classify_v4(v4_at(b, 2));   // 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return HostClass::kRefused;  // Teredo
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return HostClass::kRefused;  // documentation
  if (b[0] == 0x01 && b[1] == 0x00 && zero(b, 2, 8)) return HostClass::kRefused;                 // discard
  if ((b[0] & 0xFE) == 0xFC) return HostClass::kRefused;                // unique local fc00::/7
  // The one-bit mask spans fe80 to feff, which takes in both blocks.
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return HostClass::kRefused;  // link-local, site-local
  if (b[0] == 0xFF) return HostClass::kRefused;                          // multicast
  return HostClass::kPublic;
}

// One part of a numeric host as resolvers read it: decimal, 0x-hex or 0-led octal.
std::optional<std::uint64_t> parse_number_part(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    // A bare "0x" counts as zero.
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // Sixteen digits fit in 64 bits even in hex, so the sum below cannot overflow. Leading zeros
  // count towards this limit.
  if (part.empty() || part.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : part) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Rejects 8 and 9 in an octal part.
    if (d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

// Numeric forms of IPv4 ("127.1", "2130706433", "0x7f.0.0.1"): one to four parts, the last filling
// the remaining bytes. Absent when the text is not such a form or a part is out of range.
std::optional<std::uint32_t> parse_numeric_v4(const std::vector<std::string_view>& labels) {
  if (labels.empty() || labels.size() > 4) return std::nullopt;
  std::uint64_t addr = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto part = parse_number_part(labels[i]);
    if (!part) return std::nullopt;
    const bool last = i + 1 == labels.size();
    // The last part fills all the bytes that remain. In "127.1" it is part 1 and gets 24 bits, so
    // the address is 127 << 24 | 1, or 127.0.0.1. A single part gets all 32 bits.
    const int bits = last ? 8 * static_cast<int>(4 - i) : 8;
    // The shift is done in 64 bits because `bits` can be 32.
    if (*part >= (std::uint64_t{1} << bits)) return std::nullopt;
    addr = last ? (addr << bits) | *part : (addr << 8) | *part;
  }
  return static_cast<std::uint32_t>(addr);
}

// Tests the look of a label, not its value: "09" passes here but fails later as octal, and a bare
// "0x" passes too.
bool looks_numeric(std::string_view label) {
  if (label.empty()) return false;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X'))
    return std::all_of(label.begin() + 2, label.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the host by value to lower its case in place. The labels are views into that copy, so it
// must not change once they are split off.
HostClass classify_name(std::string host) {
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view h = host;
  // One trailing dot marks a fully qualified name, so "localhost." equals "localhost". A second
  // dot leaves an empty label, which is refused.
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  // 253 characters for a name and 63 for a label are the DNS limits.
  if (h.empty() || h.size() > 253) return HostClass::kRefused;
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = h.find('.', start);
    const std::string_view label = h.substr(start, dot == std::string_view::npos ? h.npos : dot - start);
    if (label.empty() || label.size() > 63) return HostClass::kRefused;
    for (const char c : label) {
      const auto u = static_cast<unsigned char>(c);
      // Bytes from 0x80 up are let through, so names in raw UTF-8 are accepted.
      if (!(std::isalnum(u) || c == '-' || c == '_' || u >= 0x80)) return HostClass::kRefused;
    }
    labels.push_back(label);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Only the last label counts, so "a.localhost" is loopback too.
  if (labels.back() == "localhost") return HostClass::kLoopback;
  // A name ending in a number is an IPv4 address to resolvers.
  if (looks_numeric(labels.back())) {
    // A name that ends in a number but is no valid address, such as "1.2.3.4.5" or "example.1", is
    // refused and not treated as a plain name.
    const auto addr = parse_numeric_v4(labels);
    return addr ? classify_v4(*addr) : HostClass::kRefused;
  }
  return HostClass::kPublic;
}

bool valid_port(std::string_view port) {
  if (port.empty()) return true;  // "host:" means the default port
  // Five digits are enough for 65535 and keep the sum small. Port 0 fails the range test at the
  // end.
  if (port.size() > 5) return false;
  unsigned v = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// Judges the URL by its text alone: a host name is classified by its spelling and is not resolved
// here.
bool check_url(std::string_view text) {
  const auto parsed = qorv_core::net::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view& u = *parsed;
  if (u.scheme_id() != boost::urls::scheme::http && u.scheme_id() != boost::urls::scheme::https) return false;
  // User information is refused because the part before "@" can be mistaken for the host.
  if (!u.has_authority() || u.has_userinfo()) return false;
  if (u.has_port() && !valid_port(u.port())) return false;
  HostClass cls;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4: {
      const auto bytes = u.host_ipv4_address().to_bytes();
      cls = classify_v4(v4(bytes[0], bytes[1], bytes[2], bytes[3]));
      break;
    }
    case boost::urls::host_type::ipv6: {
      const auto bytes = u.host_ipv6_address().to_bytes();
      std::array<unsigned char, 16> b{};
      std::copy(bytes.begin(), bytes.end(), b.begin());
      cls = classify_v6(b);
      break;
    }
    case boost::urls::host_type::name:
      cls = classify_name(u.host_name());
      break;
    // Any other kind of host, including none at all, is refused.
    default:
      return false;
  }
  return cls == HostClass::kPublic || (cls == HostClass::kLoopback && g_allow_loopback.load() > 0);
}

}  // namespace

// An exception while checking counts as an invalid URL, which lets the function be noexcept.
bool is_valid_url(std::string_view url) noexcept {
  try {
    return check_url(url);
  } catch (...) {
    return false;
  }
}

namespace detail {

namespace {
AddressReach reach(HostClass cls) {
  switch (cls) {
    case HostClass::kPublic: return AddressReach::global;
    case HostClass::kLoopback: return AddressReach::loopback;
    // Refused addresses are reported as local.
    default: return AddressReach::local;
  }
}
}  // namespace

AddressReach address_reach_v4(std::uint32_t address) { return reach(classify_v4(address)); }
AddressReach address_reach_v6(const std::array<unsigned char, 16>& bytes) { return reach(classify_v6(bytes)); }
bool loopback_allowed_for_tests() noexcept { return g_allow_loopback.load() > 0; }
// A negative delta gives allowances back, so each addition needs a matching subtraction.
void add_loopback_allowance(int delta) noexcept { g_allow_loopback.fetch_add(delta); }

}  // namespace detail

// --- Value text for logs ------------------------------------------------------------------------

namespace {

// Builds value text of bounded size. Once an append does not fit, full_ is set, later appends do
// nothing and the walk stops early, so a huge value costs little beyond the limit. The limit is
// measured in bytes and excludes the truncation marker.
class CappedRepr {
 public:
  // Callable only on an expiring object, because it moves the text out and leaves the writer used
  // up.
  std::string take() && {
    if (full_) out_ += "...(truncated)";
    return std::move(out_);
  }

  void write(const boost::json::value& v) {
    if (full()) return;
    switch (v.kind()) {
      case boost::json::kind::string: text(v.get_string()); break;
      case boost::json::kind::array: {
        append("[");
        bool first = true;
        for (const auto& item : v.get_array()) {
          // Leaves without the closing bracket; the marker added by take shows that the text was
          // cut.
          if (full()) return;
          if (!first) append(", ");
          first = false;
          write(item);
        }
        append("]");
        break;
      }
      case boost::json::kind::object: {
        append("{");
        bool first = true;
        for (const auto& e : v.get_object()) {
          if (full()) return;
          if (!first) append(", ");
          first = false;
          text(e.key());
          append(": ");
          write(e.value());
        }
        append("}");
        break;
      }
      // Scalars have the same form as in pyrepr::repr.
      default: append(pyrepr::repr(v)); break;
    }
  }

 private:
  bool full() const { return full_; }

  void append(std::string_view s) {
    if (full_) return;
    if (out_.size() + s.size() <= kValueReprMaxChars) {
      out_.append(s);
      return;
    }
    // Cut at a character boundary.
    std::size_t keep = kValueReprMaxChars - out_.size();
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    // s[keep] is the first byte left out; while that is a continuation byte the cut moves back, so
    // no UTF-8 character is split.
    out_.append(s.substr(0, keep));
    full_ = true;
  }

  // Limits one string by characters, not bytes. The cut is made before quoting, so this limit
  // never splits an escape sequence.
  void text(std::string_view s) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    while (pos < s.size() && chars < kValueReprMaxTextChars) {
      pyrepr::decode_next(s, pos);
      ++chars;
    }
    // The whole string was read within the limit, so a string of exactly the maximum length is
    // shown in full.
    if (pos >= s.size()) {
      append(pyrepr::quote(s));
      return;
    }
    std::size_t rest = 0;
    // Counts the characters left out. The note goes after the closing quote, so it cannot be
    // mistaken for part of the text.
    for (std::size_t p = pos; p < s.size(); ++rest) pyrepr::decode_next(s, p);
    append(pyrepr::quote(s.substr(0, pos)));
    append(fmt::format("...(+{} chars)", rest));
  }

  std::string out_;
  bool full_ = false;
};

}  // namespace

std::string get_value_repr(const boost::json::value& value) {
  CappedRepr r;
  r.write(value);
  return std::move(r).take();
}

// --- Optional packages --------------------------------------------------------------------------

namespace {

// Optional packages compiled into this build, by dotted module path. Add an entry (under the
// feature's compile-time flag) when a feature that needs one lands.
constexpr std::array<std::string_view, 6> kBuiltInOptionalPackages{"qorv_zavodizod.audio_segment", "openai", "transformers",
                                                                   "litellm", "dirido", "portkey_ai"};

// Guards the map below; both functions that use the map take the lock first.
std::mutex g_package_mutex;
// The map is created on first use, so it is ready even during static initialisation. The
// transparent comparator allows lookups by string_view without building a string.
std::map<std::string, bool, std::less<>>& package_overrides() {
  static std::map<std::string, bool, std::less<>> overrides;
  return overrides;
}

bool package_available(std::string_view module) {
  std::lock_guard lock(g_package_mutex);
  const auto& overrides = package_overrides();
  // The module itself, then each parent package.
  for (std::string_view name = module; !name.empty();) {
    // At each level an override is consulted before the built-in list, so it can hide a built-in
    // package or supply a missing one. The closest name wins: an override for "a.b" beats one for
    // "a".
    if (const auto it = overrides.find(name); it != overrides.end()) return it->second;
    if (std::find(kBuiltInOptionalPackages.begin(), kBuiltInOptionalPackages.end(), name) !=
        kBuiltInOptionalPackages.end())
      return true;
    const std::size_t dot = name.rfind('.');
    // "openai.types" is not listed, so the search goes on with "openai" and succeeds. It never
    // goes downwards: listing a submodule does not make its parent available.
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(0, dot);
  }
  return false;
}

}  // namespace

// Returns quietly when the package is available. Otherwise a message from the caller is used as it
// stands and outranks the text built from `extras`, which is still recorded in the debug
// information.
void check_optional_packages(std::string_view module, const std::optional<std::string>& error_message,
                             const std::optional<std::string>& extras) {
  if (package_available(module)) return;
  std::string message;
  if (error_message) {
    message = *error_message;
  } else if (extras) {
    message = fmt::format("The optional package {} is not available in this build; enable the {} extra to use it.",
                          pyrepr::quote(module), pyrepr::quote(*extras));
  } else {
    message = fmt::format("The optional package {} is not available in this build.", pyrepr::quote(module));
  }
  DebugInfo info;
  info.set("module", boost::json::string_view(module));
  if (extras) info.set("extras", boost::json::string_view(*extras));
  throw OptionalPackageError(std::move(message), std::move(info));
}

// --- Vectors ------------------------------------------------------------------------------------

namespace {

// Largest magnitude; vectors are scaled by it so that squares neither overflow nor underflow.
double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (const double x : v) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

// Returns one similarity per candidate, in the same order. All lengths are checked before anything
// is computed.
std::vector<double> cosine(const std::vector<double>& query, const std::vector<std::vector<double>>& candidates) {
  if (candidates.empty()) throw ValueError("cosine needs at least one candidate vector.");
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].size() != query.size())
      throw ValueError(fmt::format("Candidate vector {} has length {}, but the query vector has length {}.", i,
                                   candidates[i].size(), query.size()));
  }
  // The query's scale and squared length do not depend on the candidate, so they are computed
  // once.
  const double qs = max_abs(query);
  double qq = 0.0;
  if (qs > 0.0)
    for (const double x : query) qq += (x / qs) * (x / qs);
  std::vector<double> result;
  result.reserve(candidates.size());
  for (const auto& c : candidates) {
    const double cs = max_abs(c);
    // A zero or empty vector has no direction; a result of 0 avoids dividing zero by zero.
    if (qs == 0.0 || cs == 0.0) {
      result.push_back(0.0);
      continue;
    }
    double dot = 0.0, cc = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
      // Scaling cancels out of the quotient. (3e200, 4e200) becomes (0.75, 1), whose squares add
      // up to 1.5625, while the unscaled squares would overflow.
      const double a = query[i] / qs, b = c[i] / cs;
      dot += a * b;
      cc += b * b;
    }
    // Rounding can push the quotient slightly past 1, so it is clamped.
    result.push_back(std::clamp(dot / (std::sqrt(qq) * std::sqrt(cc)), -1.0, 1.0));
  }
  return result;
}

// --- Test seams (changed only by the test-only hooks library) ----------------------------------

namespace detail {

// Passing the returned value back in restores the earlier state, including having no override.
std::optional<bool> exchange_package_override(const std::string& module, std::optional<bool> available) {
  std::lock_guard lock(g_package_mutex);
  auto& overrides = package_overrides();
  std::optional<bool> previous;
  if (const auto it = overrides.find(module); it != overrides.end()) previous = it->second;
  // Storing false hides a package, whereas erasing the entry hands the decision back to the parent
  // packages and the built-in list.
  if (available)
    overrides[module] = *available;
  else
    overrides.erase(module);
  return previous;
}

}  // namespace detail
}  // namespace qorv_core
