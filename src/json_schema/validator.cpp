/*
 * Compiles a JSON Schema into lookup tables and evaluates JSON values against it.
 * Validator::compile checks the schema against the meta-schema, copies it and gives the copy to
 * Compiler, which indexes nodes by address, compiles patterns and then resolves references,
 * loading further documents on demand. The resulting Compiled is not changed afterwards; a
 * validation creates its own Evaluator for the locations, dynamic scope, depth and errors of that
 * run. eval_object follows references first and checks array items and properties last, because
 * the unevaluated keywords need the annotations gathered before them.
 */
#include "json_schema/validator.hpp"

#include "qorv_core/net/url.hpp"
#include "bounded_regex/bounded_regex.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/serialize.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "json_schema/meta_schemas.hpp"

namespace qorv_zavodizod::json_schema {

QORV_CORE_ERROR_INFO(SchemaError, qorv_core::BaseError, "SchemaError", std::nullopt, "The JSON schema is invalid.",
                     qorv_core::RecoveryInfo{{"retryable", false}})

namespace json = boost::json;

// Replaces an earlier document under the same URI. Validators compiled before that keep the old
// one through their own shared_ptr. The URI is stored as given, so it has to be in the normalised
// form without fragment that resolve_uri produces, or find will miss it.
void SchemaRegistry::add(std::string uri, json::value schema) {
  documents_[std::move(uri)] = std::make_shared<const json::value>(std::move(schema));
}

// Null means unknown, upon which load_document turns to the built-in meta-schemas.
std::shared_ptr<const json::value> SchemaRegistry::find(const std::string& uri) const {
  auto it = documents_.find(uri);
  return it == documents_.end() ? nullptr : it->second;
}

// '~' is escaped as well as '/', since otherwise a literal "~1" in a name would read as a slash:
// "a/b~c" becomes "a~1b~0c". follow_pointer undoes this.
std::string escape_pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

namespace {

// Gives a root schema without an $id an absolute base, which resolve_uri requires. add_root stores
// this text as a key without normalising it, so it must already be in normalised form for "#/..."
// references to find it.
constexpr const char* kDefaultBase = "urn:qorv:schema-root";

// ---------------------------------------------------------------------------------------------
// Small helpers


std::string short_text(const json::value& v) {
  std::string s = json::serialize(v);
  // 77 bytes and three dots make 80, so a cut text is as long as the longest uncut one.
  if (s.size() > 80) s = s.substr(0, 77) + "...";
  return s;
}

// Counts code points by skipping continuation bytes, which have the form 10xxxxxx: "é" is C3 A9
// and counts as 1. The length keywords use this count, not the byte size.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_number(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

// Requires is_number(v). Where long double has a 64-bit mantissa, 9007199254740993 and
// 9007199254740992 stay distinct, while a double would merge them.
long double as_long_double(const json::value& v) {
  if (v.is_int64()) return static_cast<long double>(v.get_int64());
  if (v.is_uint64()) return static_cast<long double>(v.get_uint64());
  return static_cast<long double>(v.get_double());
}

// Goes by value, so 2.0 is an integer. The isfinite test is needed because infinity equals its own
// trunc.
bool is_integer(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  return std::isfinite(d) && std::trunc(d) == d;
}

bool json_equal(const json::value& a, const json::value& b) {
  // Numbers are compared before the kinds, so that the integer 1 equals 1.0. NaN equals nothing,
  // itself included. The boolean true is no number and differs from 1.
  if (is_number(a) && is_number(b)) return as_long_double(a) == as_long_double(b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::null: return true;
    case json::kind::bool_: return a.get_bool() == b.get_bool();
    case json::kind::string: return a.get_string() == b.get_string();
    case json::kind::array: {
      const auto& x = a.get_array();
      const auto& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!json_equal(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto& x = a.get_object();
      const auto& y = b.get_object();
      // Keys are unique within an object, so equal sizes plus a match for each key of x prove
      // equality. Member order plays no part.
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto* other = y.if_contains(kv.key());
        if (other == nullptr || !json_equal(kv.value(), *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

bool multiple_of(const json::value& x, const json::value& m) {
  // Two integers are tested exactly. __int128 holds the full range of both int64 and uint64, so
  // mixed signs need no special case. A zero divisor gives false instead of a division by zero.
  if ((x.is_int64() || x.is_uint64()) && (m.is_int64() || m.is_uint64())) {
    auto to128 = [](const json::value& v) -> __int128 {
      return v.is_int64() ? static_cast<__int128>(v.get_int64()) : static_cast<__int128>(v.get_uint64());
    };
    __int128 d = to128(m);
    return d != 0 && to128(x) % d == 0;
  }
  // In doubles, so that a quotient beyond the double range counts as no multiple.
  double q = static_cast<double>(as_long_double(x)) / static_cast<double>(as_long_double(m));
  // Also catches a floating-point divisor of zero, which gives infinity or NaN. For 0.3 and 0.1
  // the quotient is 2.9999999999999996; it is about 4.4e-16 away from 3, within the tolerance of
  // about 1.3e-15, and so counts as a multiple.
  if (!std::isfinite(q)) return false;
  double r = std::nearbyint(q);
  // Decimal multiples are inexact in binary; allow the rounding error of the division.
  return std::fabs(q - r) <= 2 * std::numeric_limits<double>::epsilon() * std::max(1.0, std::fabs(q));
}

// ---------------------------------------------------------------------------------------------
// URIs

struct ResolvedUri {
  std::string uri;       // absolute, normalised, without fragment
  std::string fragment;  // percent-decoded
  bool has_fragment = false;
};

// Turns a reference into a lookup key and a fragment. With a base path of /a/b.json, "c.json#/x"
// gives the path /a/c.json and the fragment "/x". A malformed reference or base throws
// SchemaError, so callers get a usable result or none.
ResolvedUri resolve_uri(const std::string& base, std::string_view ref) {
  auto parsed_ref = qorv_core::net::parse_uri_reference(ref);
  if (!parsed_ref) throw SchemaError(fmt::format("The reference '{}' is not a valid URI reference.", ref));
  auto parsed_base = qorv_core::net::parse_uri(base);
  if (!parsed_base) throw SchemaError(fmt::format("The base URI '{}' is not a valid URI.", base));
  auto r = qorv_core::net::resolve(*parsed_base, *parsed_ref);
  if (!r) throw SchemaError(fmt::format("The reference '{}' cannot be resolved against '{}'.", ref, base));
  boost::urls::url& out = *r;
  ResolvedUri res;
  if (out.has_fragment()) {
    res.has_fragment = true;
    // Must be read before remove_fragment. It is decoded here, so follow_pointer and the anchor
    // lookup work on plain text.
    res.fragment = std::string(out.fragment());
    out.remove_fragment();
  }
  // Different spellings of one URI have to end up as the same key in the resource and anchor
  // tables, which compare exact strings.
  out.normalize();
  res.uri = std::string(out.buffer());
  return res;
}

// ---------------------------------------------------------------------------------------------
// Regular expressions (ECMA-262 flavour approximated with PCRE2)

class Regex {
 public:
  // Compiles the pattern unanchored, so it may match at any position in the text. A bad pattern
  // throws SchemaError from the constructor; no code object exists then, so there is nothing to
  // free.
  explicit Regex(const std::string& pattern) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_compile_extra_options(ctx, PCRE2_EXTRA_ALT_BSUX);
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF, &err,
                          &offset, ctx);
    pcre2_compile_context_free(ctx);
    if (code_ == nullptr) {
      PCRE2_UCHAR buffer[256];
      pcre2_get_error_message(err, buffer, sizeof buffer);
      throw SchemaError(fmt::format("The regular expression '{}' is invalid: {} at offset {}.", pattern,
                                    reinterpret_cast<const char*>(buffer), offset));
    }
    bounded_regex::jit_compile(code_);
  }
  // The destructor frees code_, so a copy would free it twice.
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() { pcre2_code_free(code_); }

  // Whether the pattern matches somewhere in `text`; none when the match ran out of its budget
  // (or failed otherwise) before deciding.
  std::optional<bool> search(std::string_view text) const {
    // One offset pair is enough because just the fact of a match is of interest.
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md,
                         bounded_regex::match_context());
    pcre2_match_data_free(md);
    // Zero means that the pattern has more groups than the one pair can hold, which is still a
    // match.
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return std::nullopt;
  }

 private:
  pcre2_code* code_ = nullptr;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compiled schema

struct Validator::Compiled {
  // With an empty anchor the reference behaves like a plain $ref to target. Otherwise
  // resolve_dynamic may replace target at evaluation time.
  struct DynamicRef {
    const json::value* target = nullptr;
    std::string anchor;  // set when the initial target carries the same $dynamicAnchor
  };

  // Keeps the schema trees alive. The node pointers in the other tables point into them, so a
  // document must not be dropped or altered while this object exists.
  std::vector<std::shared_ptr<const json::value>> documents;
  // Base URI in force at an indexed schema node. It also serves as the visited set of
  // Compiler::walk, and Evaluator::scope_ points at its strings, so it must not change during
  // evaluation.
  std::unordered_map<const json::value*, std::string> base_of;
  // Keyed by URI without fragment. A node is entered for a whole document and for each indexed
  // schema with its own $id, so one node can appear under two URIs.
  std::unordered_map<std::string, const json::value*> resources;
  // The key is base URI, '#' and anchor name. Names from $dynamicAnchor are entered here too, so a
  // plain $ref can reach them.
  std::unordered_map<std::string, const json::value*> anchors;
  std::unordered_map<std::string, const json::value*> dynamic_anchors;
  // Keyed by the node that contains the $ref, not by the target. Evaluation then needs no URI
  // handling.
  std::unordered_map<const json::value*, const json::value*> refs;
  std::unordered_map<const json::value*, DynamicRef> dynamic_refs;
  // Keyed by pattern text, so equal patterns in different schemas share one compiled Regex.
  std::unordered_map<std::string, std::unique_ptr<Regex>> regexes;
  const json::value* root = nullptr;
  // Bounds the nesting that walk accepts and, separately, the depth that Evaluator::eval reaches.
  std::size_t max_depth = 256;

  // Relies on walk having compiled the pattern; at() throws for one it has not seen.
  const Regex& regex(const json::string& pattern) const { return *regexes.at(std::string(pattern)); }
};

namespace {

using Compiled = Validator::Compiled;

class Compiler {
 public:
  Compiler(Compiled& c, const SchemaRegistry* registry) : c_(c), registry_(registry) {}

  // References are resolved after the whole tree has been walked, so a $ref may name an anchor or
  // $id that comes later in the document. The default base is registered first, and a root $id
  // then adds a second key for the same node.
  void add_root(std::shared_ptr<const json::value> doc) {
    c_.documents.push_back(doc);
    c_.root = doc.get();
    std::string base = kDefaultBase;
    c_.resources[base] = doc.get();
    walk(*doc, base, 0);
    resolve_pending();
  }

 private:
  // A reference waiting for its target. The base is saved here because it depends on the $id
  // values above the node, which are no longer at hand when the queue is worked off.
  struct Pending {
    const json::value* node;
    std::string base;
    bool dynamic;
  };

  // The registry is asked first, so an entry there takes precedence over a built-in meta-schema
  // with the same URI. Null means that neither knows the document.
  const json::value* load_document(const std::string& uri) {
    std::shared_ptr<const json::value> doc;
    if (registry_ != nullptr) doc = registry_->find(uri);
    if (!doc) {
      const auto& metas = meta_schemas();
      auto it = metas.find(uri);
      if (it != metas.end()) doc = it->second;
    }
    if (!doc) return nullptr;
    c_.documents.push_back(doc);
    // Registered under the requested URI, since the document may carry a different $id or none.
    // Doing this before the walk also lets references back to it find it.
    c_.resources[uri] = doc.get();
    walk(*doc, uri, 0);
    return doc.get();
  }

  void compile_regex(const json::string& pattern) {
    std::string key(pattern);
    if (!c_.regexes.count(key)) c_.regexes.emplace(key, std::make_unique<Regex>(key));
  }

  // Indexes one schema and its subschemas: base URI, anchors, patterns and open references. The
  // base is passed by value, so an $id affects this node and those below it but not its siblings.
  void walk(const json::value& node, std::string base, std::size_t depth) {
    if (depth > c_.max_depth) throw SchemaError("The schema is nested too deeply.");
    // Makes repeated calls harmless, which resolve_ref relies on when a pointer leads to a node
    // that was already indexed.
    if (c_.base_of.count(&node)) return;
    if (node.is_bool()) {
      c_.base_of.emplace(&node, base);
      return;
    }
    if (!node.is_object()) return;  // not a schema; the meta-schema check reports it
    const auto& o = node.get_object();
    if (auto* id = o.if_contains("$id"); id && id->is_string()) {
      // An $id may be relative, so it is resolved against the enclosing base. This has to come
      // before base_of and the anchors are filled, as they belong to the new base.
      base = resolve_uri(base, std::string_view(id->get_string())).uri;
      c_.resources[base] = &node;
    }
    c_.base_of.emplace(&node, base);
    if (auto* a = o.if_contains("$anchor"); a && a->is_string())
      c_.anchors[base + "#" + std::string(a->get_string())] = &node;
    if (auto* a = o.if_contains("$dynamicAnchor"); a && a->is_string()) {
      c_.anchors[base + "#" + std::string(a->get_string())] = &node;
      c_.dynamic_anchors[base + "#" + std::string(a->get_string())] = &node;
    }
    if (auto* r = o.if_contains("$ref"); r && r->is_string()) pending_.push_back({&node, base, false});
    if (auto* r = o.if_contains("$dynamicRef"); r && r->is_string()) pending_.push_back({&node, base, true});
    if (auto* p = o.if_contains("pattern"); p && p->is_string()) compile_regex(p->get_string());
    // The member names are the patterns here; their values are walked further down as subschemas.
    if (auto* pp = o.if_contains("patternProperties"); pp && pp->is_object())
      for (const auto& kv : pp->get_object()) compile_regex(json::string(kv.key()));

    // These three lists name the places where subschemas occur. Values under "const", "enum" or
    // "default" are left out, so a "$ref" inside them remains plain data.
    for (const char* k : {"additionalProperties", "propertyNames", "items", "contains", "not", "if", "then", "else",
                          "unevaluatedItems", "unevaluatedProperties", "contentSchema"})
      if (auto* s = o.if_contains(k)) walk(*s, base, depth + 1);
    for (const char* k : {"allOf", "anyOf", "oneOf", "prefixItems"})
      if (auto* s = o.if_contains(k); s && s->is_array())
        for (const auto& e : s->get_array()) walk(e, base, depth + 1);
    // Member names are chosen by the schema's writer and are not keywords. Just the values are
    // walked, so a property called "$ref" causes no lookup.
    for (const char* k : {"properties", "patternProperties", "$defs", "definitions", "dependentSchemas"})
      if (auto* s = o.if_contains(k); s && s->is_object())
        for (const auto& kv : s->get_object()) walk(kv.value(), base, depth + 1);
  }

  // Follows a JSON Pointer from a resource, tracking the base URI through embedded $id.
  std::pair<const json::value*, std::string> follow_pointer(const json::value* res, std::string base,
                                                            std::string_view pointer) {
    const json::value* cur = res;
    std::size_t i = 0;
    while (i < pointer.size()) {
      if (pointer[i] != '/') return {nullptr, base};
      std::size_t end = pointer.find('/', i + 1);
      if (end == std::string_view::npos) end = pointer.size();
      std::string token;
      // Both escapes are decoded in one pass. Replacing them one after the other would turn "~01"
      // into '/' instead of the intended "~1".
      for (std::size_t k = i + 1; k < end; ++k) {
        if (pointer[k] == '~' && k + 1 < end && pointer[k + 1] == '0') {
          token += '~';
          ++k;
        } else if (pointer[k] == '~' && k + 1 < end && pointer[k + 1] == '1') {
          token += '/';
          ++k;
        } else {
          token += pointer[k];
        }
      }
      i = end;
      if (cur->is_object()) {
        cur = cur->get_object().if_contains(token);
      } else if (cur->is_array()) {
        // Array steps must be plain decimal digits, so an empty token, "-" or "+1" leads nowhere.
        // An index past the end gives null below.
        if (token.empty() || !std::all_of(token.begin(), token.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          return {nullptr, base};
        std::size_t idx = std::stoul(token);
        cur = idx < cur->get_array().size() ? &cur->get_array()[idx] : nullptr;
      } else {
        cur = nullptr;
      }
      if (cur == nullptr) return {nullptr, base};
      // An $id on the way changes the base for what lies below it, so the walk of the target must
      // start from the updated one.
      if (cur->is_object())
        if (auto* id = cur->get_object().if_contains("$id"); id && id->is_string())
          base = resolve_uri(base, std::string_view(id->get_string())).uri;
    }
    return {cur, base};
  }

  // Splits the reference, finds or loads the resource, then looks for the fragment in it. The
  // result is not null, as each failed lookup throws. The decoded fragment is handed back for the
  // $dynamicRef check in resolve_pending.
  const json::value* resolve_ref(const Pending& p, std::string_view ref, std::string& fragment) {
    ResolvedUri target = resolve_uri(p.base, ref);
    fragment = target.fragment;
    const json::value* res = nullptr;
    if (auto it = c_.resources.find(target.uri); it != c_.resources.end()) res = it->second;
    if (res == nullptr) res = load_document(target.uri);
    if (res == nullptr)
      throw SchemaError(fmt::format("The reference '{}' points to '{}', which is not a local schema; remote "
                                    "references are not fetched.",
                                    ref, target.uri),
                        {{"reference", json::string(ref)}});
    if (fragment.empty()) return res;
    // A leading '/' marks a JSON Pointer; other fragments are anchor names.
    if (fragment[0] == '/') {
      auto [node, base] = follow_pointer(res, target.uri, fragment);
      if (node == nullptr)
        throw SchemaError(fmt::format("The reference '{}' points to a location that does not exist.", ref),
                          {{"reference", json::string(ref)}});
      // A pointer may lead to a place that walk does not visit by itself, such as a schema under
      // an unknown keyword. It is indexed now, so that its own references and patterns are ready
      // for evaluation.
      walk(*node, base, 0);
      return node;
    }
    auto it = c_.anchors.find(target.uri + "#" + fragment);
    if (it == c_.anchors.end())
      throw SchemaError(fmt::format("The reference '{}' names an anchor that does not exist.", ref),
                        {{"reference", json::string(ref)}});
    return it->second;
  }

  void resolve_pending() {
    // Resolving can load documents and index new nodes, which append to this queue. The loop still
    // ends, because walk takes up a node once.
    while (!pending_.empty()) {
      Pending p = pending_.front();
      pending_.pop_front();
      const auto& o = p.node->get_object();
      std::string fragment;
      if (!p.dynamic) {
        c_.refs[p.node] = resolve_ref(p, std::string_view(o.at("$ref").get_string()), fragment);
      } else {
        Compiled::DynamicRef d;
        d.target = resolve_ref(p, std::string_view(o.at("$dynamicRef").get_string()), fragment);
        // The reference is dynamic only if its fragment is a plain name and the target declares
        // that name as $dynamicAnchor. A pointer, an empty fragment or a name from $anchor leaves
        // the anchor empty, and target is then final.
        if (!fragment.empty() && fragment[0] != '/' && d.target->is_object())
          if (auto* a = d.target->get_object().if_contains("$dynamicAnchor");
              a && a->is_string() && a->get_string() == fragment)
            d.anchor = fragment;
        c_.dynamic_refs[p.node] = std::move(d);
      }
    }
  }

  Compiled& c_;
  const SchemaRegistry* registry_;
  std::deque<Pending> pending_;
};

// ---------------------------------------------------------------------------------------------
// Evaluation

struct Annotations {
  // Set once the remaining properties have been dealt with, after which single names in props no
  // longer matter. all_items does the same for items.
  bool all_props = false;
  std::unordered_set<std::string> props;
  bool all_items = false;
  // Number of leading items covered by prefixItems: with 2, the items 0 and 1 count as evaluated.
  std::size_t prefix = 0;
  // Single indexes matched by "contains", which can lie anywhere in the array.
  std::unordered_set<std::size_t> items;

  // Forms the union of both sets. Names and indexes are not copied when the flag already covers
  // them, which saves work on large instances.
  void merge(const Annotations& o) {
    all_props = all_props || o.all_props;
    if (!all_props) props.insert(o.props.begin(), o.props.end());
    all_items = all_items || o.all_items;
    prefix = std::max(prefix, o.prefix);
    if (!all_items) items.insert(o.items.begin(), o.items.end());
  }
  bool prop_evaluated(const std::string& k) const { return all_props || props.count(k) != 0; }
  bool item_evaluated(std::size_t i) const { return all_items || i < prefix || items.count(i) != 0; }
};

// Appends a segment to a location and removes it again on scope exit.
class PathGuard {
 public:
  // The old length is stored before the append, and the destructor cuts back to it. Guards on one
  // string must therefore end in reverse order of creation, as scopes do. "b/c" on "/a" gives
  // "/a/b~1c".
  PathGuard(std::string& path, std::string_view segment) : path_(path), size_(path.size()) {
    path_ += '/';
    path_ += escape_pointer_token(segment);
  }
  // Adds two segments at once, for example "/allOf/0". The keyword is written unescaped and so
  // must contain neither '/' nor '~'.
  PathGuard(std::string& path, std::string_view keyword, std::string_view segment) : path_(path), size_(path.size()) {
    path_ += '/';
    path_ += keyword;
    path_ += '/';
    path_ += escape_pointer_token(segment);
  }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;
  ~PathGuard() { path_.resize(size_); }

 private:
  std::string& path_;
  std::size_t size_;
};

// Walks schema and instance together. With an error list it goes on after a failure to collect
// more errors; with a null list it stops at the first one. An object serves one run, since
// undecided_ is not reset.
class Evaluator {
 public:
  Evaluator(const Compiled& c, std::vector<ValidationError>* errors) : c_(c), errors_(errors) {}

  bool run(const json::value& instance) {
    Annotations ann;
    bool ok = eval(*c_.root, instance, ann);
    // A match that ran out of its budget fails the instance wherever it happened, also under
    // "not" or inside an "anyOf" branch, and is reported once.
    if (!undecided_) return ok;
    // An error raised inside quiet did not reach the list, because errors_ was null at that point,
    // so it is added here. The search prevents a second entry when it did get there.
    if (errors_ != nullptr && std::find(errors_->begin(), errors_->end(), *undecided_) == errors_->end())
      errors_->push_back(*undecided_);
    return false;
  }

 private:
  void fail(std::string_view keyword, std::string message) {
    if (errors_ == nullptr) return;
    errors_->push_back({instance_loc_, keyword_loc_ + "/" + std::string(keyword), std::string(keyword),
                        std::move(message)});
  }

  // Searches `pattern` in `text`; none for a match over the budget, which is reported under
  // `keyword` and fails the whole instance.
  std::optional<bool> matches(const json::string& pattern, std::string_view text, std::string_view keyword) {
    if (auto found = c_.regex(pattern).search(text)) return found;
    ValidationError error{instance_loc_, keyword_loc_ + "/" + std::string(keyword), std::string(keyword),
                          fmt::format("The text {} could not be matched against the pattern {} within the match "
                                      "limit.",
                                      short_text(json::value(json::string(text))), short_text(json::value(pattern)))};
    // Kept even while errors are switched off, so that run can still fail the instance.
    if (!undecided_) undecided_ = error;
    if (errors_ != nullptr) errors_->push_back(std::move(error));
    return std::nullopt;
  }

  // Tries a schema whose failure is not an error in itself, such as a branch of "anyOf". The null
  // list drops its messages and makes it stop at its first failure. If eval throws, errors_ stays
  // null, but the exception also ends the run.
  bool quiet(const json::value& schema, const json::value& inst, Annotations& ann) {
    auto* saved = errors_;
    errors_ = nullptr;
    bool ok = eval(schema, inst, ann);
    errors_ = saved;
    return ok;
  }

  // Evaluates a subschema at keyword/segment; a false subschema is reported under `keyword`.
  bool child(const json::value& schema, const json::value& inst, Annotations& ann, std::string_view keyword,
             const std::string* segment, const std::function<std::string()>& false_message) {
    std::optional<PathGuard> guard;
    if (segment) guard.emplace(keyword_loc_, keyword, *segment);
    else guard.emplace(keyword_loc_, keyword);
    // Handled before eval, which would report the generic keyword "false". The message is built on
    // demand, so a run without an error list does not pay for formatting it.
    if (schema.is_bool() && !schema.get_bool()) {
      if (errors_) {
        std::string loc = keyword_loc_;
        errors_->push_back({instance_loc_, loc, std::string(keyword), false_message()});
      }
      return false;
    }
    return eval(schema, inst, ann);
  }

  // scope_ runs from the outermost resource to the innermost, so the first hit is the outermost
  // one. Starting from the main meta-schema, "#meta" inside a vocabulary thus leads back to the
  // main document. The static target is the fallback.
  const json::value& resolve_dynamic(const Compiled::DynamicRef& d) const {
    if (d.anchor.empty()) return *d.target;
    for (const std::string* base : scope_) {
      auto it = c_.dynamic_anchors.find(*base + "#" + d.anchor);
      if (it != c_.dynamic_anchors.end()) return *it->second;
    }
    return *d.target;
  }

  bool eval(const json::value& schema, const json::value& inst, Annotations& out) {
    if (schema.is_bool()) {
      if (schema.get_bool()) return true;
      if (errors_)
        errors_->push_back({instance_loc_, keyword_loc_, "false", "The schema false allows no value."});
      return false;
    }
    // A value that is no schema places no constraint. It can occur when the meta-schema check was
    // switched off.
    if (!schema.is_object()) return true;
    // Also stops references that go round in circles: {"$ref": "#"} would otherwise recurse on the
    // same instance without end. A step through a reference counts as a level of its own.
    if (++depth_ > c_.max_depth) {
      throw SchemaError(fmt::format("Schema evaluation is nested deeper than {} levels (at '{}').", c_.max_depth,
                                    keyword_loc_));
    }
    const std::string* base = nullptr;
    if (auto it = c_.base_of.find(&schema); it != c_.base_of.end()) base = &it->second;
    // Pushed just when the resource changes, so nested subschemas of one document do not lengthen
    // the search in resolve_dynamic. Nodes without a recorded base leave the scope as it is.
    bool pushed = base != nullptr && (scope_.empty() || *scope_.back() != *base);
    if (pushed) scope_.push_back(base);
    // Collected apart and merged on success, so a schema that fails marks nothing as evaluated for
    // its caller.
    Annotations ann;
    bool ok = eval_object(schema.get_object(), &schema, inst, ann);
    if (pushed) scope_.pop_back();
    --depth_;
    if (ok) out.merge(ann);
    return ok;
  }

  bool eval_object(const json::object& s, const json::value* node, const json::value& inst, Annotations& ann);
  bool eval_applicators(const json::object& s, const json::value& inst, Annotations& ann);
  bool eval_assertions(const json::object& s, const json::value& inst);
  bool eval_array(const json::object& s, const json::array& arr, Annotations& ann);
  bool eval_properties(const json::object& s, const json::object& obj, Annotations& ann);

  const Compiled& c_;
  // Not owned. Null means that nobody wants messages, and QORV_CHECK then returns at the first
  // failure.
  std::vector<ValidationError>* errors_;
  // The first match that ran out of its budget.
  std::optional<ValidationError> undecided_;
  // JSON Pointers to the current spot in the instance and, in keyword_loc_, along the schema
  // keywords taken. PathGuard extends and shortens them, so they are correct only while the guards
  // are in scope.
  std::string instance_loc_;
  std::string keyword_loc_;
  // Base URIs of the resources entered so far, as pointers into Compiled::base_of.
  std::vector<const std::string*> scope_;
  std::size_t depth_ = 0;
};

// Expects a local bool named valid in a function that returns bool. With an error list a failure
// is noted and the function goes on; without one it returns false at once. The expression is
// evaluated once in either case.
#define QORV_CHECK(expr)              \
  do {                                \
    if (!(expr)) {                    \
      valid = false;                  \
      if (errors_ == nullptr) return false; \
    }                                 \
  } while (0)

// Keywords next to a $ref still apply, so the reference is one check among several. References and
// applicators come before the array and property checks, because "unevaluatedItems" and
// "unevaluatedProperties" read the annotations they leave in ann.
bool Evaluator::eval_object(const json::object& s, const json::value* node, const json::value& inst,
                            Annotations& ann) {
  bool valid = true;
  if (auto it = c_.refs.find(node); it != c_.refs.end()) {
    PathGuard g(keyword_loc_, "$ref");
    QORV_CHECK(eval(*it->second, inst, ann));
  }
  if (auto it = c_.dynamic_refs.find(node); it != c_.dynamic_refs.end()) {
    PathGuard g(keyword_loc_, "$dynamicRef");
    QORV_CHECK(eval(resolve_dynamic(it->second), inst, ann));
  }
  QORV_CHECK(eval_assertions(s, inst));
  QORV_CHECK(eval_applicators(s, inst, ann));
  if (inst.is_array()) QORV_CHECK(eval_array(s, inst.get_array(), ann));
  if (inst.is_object()) QORV_CHECK(eval_properties(s, inst.get_object(), ann));
  return valid;
}

bool Evaluator::eval_applicators(const json::object& s, const json::value& inst, Annotations& ann) {
  bool valid = true;
  if (auto* all = s.if_contains("allOf"); all && all->is_array()) {
    const auto& arr = all->get_array();
    bool ok = true;
    for (std::size_t i = 0; i < arr.size(); ++i) {
      std::string seg = std::to_string(i);
      // child stands to the left of &&, so later schemas are evaluated and reported even after an
      // earlier one has failed. The line below ends the loop early when no errors are wanted.
      ok = child(arr[i], inst, ann, "allOf", &seg,
                 [&] { return fmt::format("The value must match every schema of 'allOf' (item {}).", i); }) && ok;
      if (!ok && errors_ == nullptr) return false;
    }
    QORV_CHECK(ok);
  }
  // Does not stop at the first match, since later branches may match as well and add annotations.
  // Errors of single branches are dropped in favour of one summary message.
  if (auto* any = s.if_contains("anyOf"); any && any->is_array()) {
    const auto& arr = any->get_array();
    bool matched = false;
    for (std::size_t i = 0; i < arr.size(); ++i) {
      PathGuard g(keyword_loc_, "anyOf", std::to_string(i));
      Annotations a;
      if (quiet(arr[i], inst, a)) {
        matched = true;
        ann.merge(a);
      }
    }
    if (!matched) fail("anyOf", "The value does not match any of the schemas of 'anyOf'.");
    QORV_CHECK(matched);
  }
  // Runs through all branches because the number of matches decides. Their annotations are
  // gathered apart and passed on only if exactly one matched; the message names the first two
  // matches otherwise.
  if (auto* one = s.if_contains("oneOf"); one && one->is_array()) {
    const auto& arr = one->get_array();
    std::vector<std::size_t> matches;
    Annotations matched;
    for (std::size_t i = 0; i < arr.size(); ++i) {
      PathGuard g(keyword_loc_, "oneOf", std::to_string(i));
      Annotations a;
      if (quiet(arr[i], inst, a)) {
        matches.push_back(i);
        matched.merge(a);
      }
    }
    if (matches.size() == 1) {
      ann.merge(matched);
    } else if (matches.empty()) {
      fail("oneOf", "The value does not match any of the schemas of 'oneOf'.");
    } else {
      fail("oneOf", fmt::format("The value matches more than one schema of 'oneOf' (items {} and {}).", matches[0],
                                matches[1]));
    }
    QORV_CHECK(matches.size() == 1);
  }
  // The annotations in a are dropped in both outcomes: a match is a failure here, and a mismatch
  // has evaluated nothing.
  if (auto* n = s.if_contains("not")) {
    PathGuard g(keyword_loc_, "not");
    Annotations a;
    bool matched = quiet(*n, inst, a);
    if (matched && errors_)
      errors_->push_back({instance_loc_, keyword_loc_, "not", "The value must not match the schema of 'not'."});
    QORV_CHECK(!matched);
  }
  // The result of "if" selects a branch and is not a failure in itself. "then" and "else" have no
  // effect without it. If the chosen branch is absent, the value passes.
  if (auto* cond = s.if_contains("if")) {
    Annotations a;
    bool holds;
    {
      // The inner block removes "/if" from the location before the branch adds its own segment,
      // giving "/then" and not "/if/then".
      PathGuard g(keyword_loc_, "if");
      holds = quiet(*cond, inst, a);
    }
    if (holds) {
      ann.merge(a);
      if (auto* then = s.if_contains("then"))
        QORV_CHECK(child(*then, inst, ann, "then", nullptr,
                         [] { return std::string("The value matches 'if' but 'then' allows no value."); }));
    } else if (auto* els = s.if_contains("else")) {
      QORV_CHECK(child(*els, inst, ann, "else", nullptr,
                       [] { return std::string("The value does not match 'if' and 'else' allows no value."); }));
    }
  }
  // The dependent schema applies to the whole object, not to the value of the property that
  // triggers it.
  if (auto* deps = s.if_contains("dependentSchemas"); deps && deps->is_object() && inst.is_object()) {
    for (const auto& kv : deps->get_object()) {
      if (!inst.get_object().contains(kv.key())) continue;
      std::string key(kv.key());
      QORV_CHECK(child(kv.value(), inst, ann, "dependentSchemas", &key, [&] {
        return fmt::format("The property '{}' is present, so its dependent schema must match.", key);
      }));
    }
  }
  return valid;
}

// Checks the keywords that need no subschema. Those tied to one kind of value are skipped for
// other kinds, so "minLength" has no say about a number.
bool Evaluator::eval_assertions(const json::object& s, const json::value& inst) {
  bool valid = true;
  if (auto* t = s.if_contains("type")) {
    // Hides the member function matches inside this block; the "pattern" check below is outside it
    // and calls the member. "integer" accepts 3.0, and an unknown type name matches nothing.
    auto matches = [&](std::string_view name) {
      if (name == "null") return inst.is_null();
      if (name == "boolean") return inst.is_bool();
      if (name == "object") return inst.is_object();
      if (name == "array") return inst.is_array();
      if (name == "string") return inst.is_string();
      if (name == "number") return is_number(inst);
      if (name == "integer") return is_integer(inst);
      return false;
    };
    bool ok = false;
    if (t->is_string()) ok = matches(t->get_string());
    else if (t->is_array())
      for (const auto& e : t->get_array())
        if (e.is_string() && matches(e.get_string())) ok = true;
    if (!ok) fail("type", fmt::format("The value {} is not of type {}.", short_text(inst), json::serialize(*t)));
    QORV_CHECK(ok);
  }
  // json_equal compares numbers by value, so the instance 1.0 is found in [1, 2].
  if (auto* e = s.if_contains("enum"); e && e->is_array()) {
    bool ok = std::any_of(e->get_array().begin(), e->get_array().end(),
                          [&](const json::value& v) { return json_equal(v, inst); });
    if (!ok) fail("enum", fmt::format("The value {} is not one of {}.", short_text(inst), short_text(*e)));
    QORV_CHECK(ok);
  }
  if (auto* c = s.if_contains("const")) {
    bool ok = json_equal(*c, inst);
    if (!ok) fail("const", fmt::format("The value {} is not {}.", short_text(inst), short_text(*c)));
    QORV_CHECK(ok);
  }
  if (is_number(inst)) {
    long double x = as_long_double(inst);
    // A bound that is absent or not a number passes. A NaN instance fails each numeric bound that
    // is present, because these comparisons are false for NaN.
    auto bound = [&](const char* kw, auto pred, const char* relation) {
      auto* b = s.if_contains(kw);
      if (b == nullptr || !is_number(*b)) return true;
      bool ok = pred(x, as_long_double(*b));
      if (!ok) fail(kw, fmt::format("The value {} must be {} {}.", short_text(inst), relation, short_text(*b)));
      return ok;
    };
    QORV_CHECK(bound("minimum", [](long double a, long double b) { return a >= b; }, "at least"));
    QORV_CHECK(bound("maximum", [](long double a, long double b) { return a <= b; }, "at most"));
    QORV_CHECK(bound("exclusiveMinimum", [](long double a, long double b) { return a > b; }, "greater than"));
    QORV_CHECK(bound("exclusiveMaximum", [](long double a, long double b) { return a < b; }, "less than"));
    if (auto* m = s.if_contains("multipleOf"); m && is_number(*m)) {
      bool ok = multiple_of(inst, *m);
      if (!ok) fail("multipleOf", fmt::format("The value {} is not a multiple of {}.", short_text(inst), short_text(*m)));
      QORV_CHECK(ok);
    }
  }
  if (inst.is_string()) {
    const auto& str = inst.get_string();
    auto* min = s.if_contains("minLength");
    auto* max = s.if_contains("maxLength");
    // Counting characters reads the whole text, so it is done just when a numeric length bound
    // exists.
    if ((min && is_number(*min)) || (max && is_number(*max))) {
      long double len = static_cast<long double>(utf8_length(str));
      if (min && is_number(*min) && len < as_long_double(*min)) {
        fail("minLength", fmt::format("The text is shorter than {} characters.", short_text(*min)));
        QORV_CHECK(false);
      }
      if (max && is_number(*max) && len > as_long_double(*max)) {
        fail("maxLength", fmt::format("The text is longer than {} characters.", short_text(*max)));
        QORV_CHECK(false);
      }
    }
    if (auto* p = s.if_contains("pattern"); p && p->is_string()) {
      const std::optional<bool> ok = matches(p->get_string(), str, "pattern");
      // An undecided match has already been reported by matches, so no second message is added. It
      // still fails the check below.
      if (ok == false)
        fail("pattern", fmt::format("The text {} does not match the pattern {}.", short_text(inst), short_text(*p)));
      QORV_CHECK(ok == true);
    }
  }
  if (inst.is_array()) {
    const auto& arr = inst.get_array();
    long double n = static_cast<long double>(arr.size());
    if (auto* m = s.if_contains("minItems"); m && is_number(*m) && n < as_long_double(*m)) {
      fail("minItems", fmt::format("The array has fewer than {} items.", short_text(*m)));
      QORV_CHECK(false);
    }
    if (auto* m = s.if_contains("maxItems"); m && is_number(*m) && n > as_long_double(*m)) {
      fail("maxItems", fmt::format("The array has more than {} items.", short_text(*m)));
      QORV_CHECK(false);
    }
    // Compares pairs, so the work grows with the square of the array length. json_equal is used,
    // so [1, 1.0] counts as a duplicate.
    if (auto* u = s.if_contains("uniqueItems"); u && u->is_bool() && u->get_bool()) {
      for (std::size_t i = 0; i < arr.size(); ++i) {
        for (std::size_t j = i + 1; j < arr.size(); ++j) {
          if (json_equal(arr[i], arr[j])) {
            fail("uniqueItems", fmt::format("The items {} and {} are equal.", i, j));
            QORV_CHECK(false);
            // Ends the outer loop as well, so one pair is reported and not each pair of equal
            // items.
            i = arr.size();
            break;
          }
        }
      }
    }
  }
  if (inst.is_object()) {
    const auto& obj = inst.get_object();
    long double n = static_cast<long double>(obj.size());
    if (auto* m = s.if_contains("minProperties"); m && is_number(*m) && n < as_long_double(*m)) {
      fail("minProperties", fmt::format("The object has fewer than {} properties.", short_text(*m)));
      QORV_CHECK(false);
    }
    if (auto* m = s.if_contains("maxProperties"); m && is_number(*m) && n > as_long_double(*m)) {
      fail("maxProperties", fmt::format("The object has more than {} properties.", short_text(*m)));
      QORV_CHECK(false);
    }
    if (auto* r = s.if_contains("required"); r && r->is_array()) {
      for (const auto& k : r->get_array()) {
        if (k.is_string() && !obj.contains(k.get_string())) {
          fail("required", fmt::format("The required property '{}' is missing.", std::string_view(k.get_string())));
          QORV_CHECK(false);
        }
      }
    }
    if (auto* d = s.if_contains("dependentRequired"); d && d->is_object()) {
      for (const auto& kv : d->get_object()) {
        // The rule applies when the trigger property is present; entries that are not arrays are
        // ignored.
        if (!obj.contains(kv.key()) || !kv.value().is_array()) continue;
        for (const auto& k : kv.value().get_array()) {
          if (k.is_string() && !obj.contains(k.get_string())) {
            fail("dependentRequired", fmt::format("The property '{}' requires the property '{}'.",
                                                  std::string_view(kv.key()), std::string_view(k.get_string())));
            QORV_CHECK(false);
          }
        }
      }
    }
  }
  return valid;
}

bool Evaluator::eval_array(const json::object& s, const json::array& arr, Annotations& ann) {
  bool valid = true;
  std::size_t evaluated = 0;
  if (auto* prefix = s.if_contains("prefixItems"); prefix && prefix->is_array()) {
    const auto& schemas = prefix->get_array();
    // An array may be shorter than "prefixItems", in which case the surplus schemas are unused.
    // With 2 schemas and 5 items n is 2, and "items" takes over at index 2.
    std::size_t n = std::min(schemas.size(), arr.size());
    for (std::size_t i = 0; i < n; ++i) {
      std::string idx = std::to_string(i);
      PathGuard ig(instance_loc_, idx);
      QORV_CHECK(child(schemas[i], arr[i], ann, "prefixItems", &idx,
                       [&] { return fmt::format("The item {} is not allowed.", i); }));
    }
    evaluated = n;
    ann.prefix = std::max(ann.prefix, n);
  }
  if (auto* items = s.if_contains("items")) {
    for (std::size_t i = evaluated; i < arr.size(); ++i) {
      PathGuard ig(instance_loc_, std::to_string(i));
      QORV_CHECK(child(*items, arr[i], ann, "items", nullptr,
                       [&] { return fmt::format("The item {} is not allowed.", i); }));
    }
    // Set even if the array has nothing beyond the prefix, since "items" would have covered it.
    ann.all_items = true;
  }
  // Counts over the whole array without an early exit, because "maxContains" needs the total and
  // matched indexes are recorded as evaluated.
  if (auto* contains = s.if_contains("contains")) {
    std::size_t count = 0;
    {
      PathGuard g(keyword_loc_, "contains");
      for (std::size_t i = 0; i < arr.size(); ++i) {
        PathGuard ig(instance_loc_, std::to_string(i));
        Annotations a;
        if (quiet(*contains, arr[i], a)) {
          ++count;
          ann.items.insert(i);
        }
      }
    }
    long double min_contains = 1;
    // With "minContains" 0 the test below cannot fail, so an array without a match passes.
    if (auto* m = s.if_contains("minContains"); m && is_number(*m)) min_contains = as_long_double(*m);
    if (static_cast<long double>(count) < min_contains) {
      if (s.contains("minContains"))
        fail("minContains", fmt::format("The array holds {} matching items, fewer than {}.", count,
                                        short_text(s.at("minContains"))));
      else
        fail("contains", "The array holds no item that matches 'contains'.");
      QORV_CHECK(false);
    }
    if (auto* m = s.if_contains("maxContains"); m && is_number(*m) && static_cast<long double>(count) > as_long_double(*m)) {
      fail("maxContains", fmt::format("The array holds {} matching items, more than {}.", count, short_text(*m)));
      QORV_CHECK(false);
    }
  }
  // Has to stay last, as it reads what the keywords above recorded in ann. It is skipped when one
  // of the checks in this function has failed.
  if (auto* uneval = s.if_contains("unevaluatedItems")) {
    if (valid) {
      for (std::size_t i = 0; i < arr.size(); ++i) {
        if (ann.item_evaluated(i)) continue;
        PathGuard ig(instance_loc_, std::to_string(i));
        QORV_CHECK(child(*uneval, arr[i], ann, "unevaluatedItems", nullptr,
                         [&] { return fmt::format("The unevaluated item {} is not allowed.", i); }));
      }
      // Set after the loop, because item_evaluated would otherwise skip the items still to be
      // checked.
      ann.all_items = true;
    }
  }
  return valid;
}

bool Evaluator::eval_properties(const json::object& s, const json::object& obj, Annotations& ann) {
  bool valid = true;
  const json::object* props = nullptr;
  if (auto* p = s.if_contains("properties"); p && p->is_object()) props = &p->get_object();
  const json::object* patterns = nullptr;
  if (auto* p = s.if_contains("patternProperties"); p && p->is_object()) patterns = &p->get_object();
  const json::value* additional = s.if_contains("additionalProperties");

  // A property is checked by its entry in "properties" and by each pattern that matches its name.
  // "additionalProperties" applies when neither covered it.
  for (const auto& kv : obj) {
    std::string key(kv.key());
    bool covered = false;
    if (props != nullptr) {
      if (auto* sub = props->if_contains(kv.key())) {
        // Set before the check, so a property that fails its own schema is not reported as an
        // additional one too.
        covered = true;
        PathGuard ig(instance_loc_, key);
        QORV_CHECK(child(*sub, kv.value(), ann, "properties", &key,
                         [&] { return fmt::format("The property '{}' is not allowed.", key); }));
        ann.props.insert(key);
      }
    }
    if (patterns != nullptr) {
      for (const auto& pkv : *patterns) {
        const std::optional<bool> found = matches(json::string(pkv.key()), kv.key(), "patternProperties");
        // Without an error list this returns. Otherwise the undecided pattern is passed over, and
        // the remaining ones are still tried.
        if (!found) QORV_CHECK(false);
        if (found != true) continue;
        covered = true;
        std::string pattern(pkv.key());
        PathGuard ig(instance_loc_, key);
        QORV_CHECK(child(pkv.value(), kv.value(), ann, "patternProperties", &pattern,
                         [&] { return fmt::format("The property '{}' is not allowed.", key); }));
        ann.props.insert(key);
      }
    }
    if (!covered && additional != nullptr) {
      PathGuard ig(instance_loc_, key);
      QORV_CHECK(child(*additional, kv.value(), ann, "additionalProperties", nullptr,
                       [&] { return fmt::format("The additional property '{}' is not allowed.", key); }));
      ann.props.insert(key);
    }
  }
  // The name itself becomes the instance, as a string, so keywords such as "pattern" and
  // "maxLength" apply to it. The location given is that of the property.
  if (auto* names = s.if_contains("propertyNames")) {
    for (const auto& kv : obj) {
      json::value name = json::string(kv.key());
      PathGuard ig(instance_loc_, std::string(kv.key()));
      Annotations a;
      QORV_CHECK(child(*names, name, a, "propertyNames", nullptr, [&] {
        return fmt::format("The property name '{}' is not allowed.", std::string_view(kv.key()));
      }));
    }
  }
  // Reads the names recorded by "properties", "patternProperties", "additionalProperties" and
  // successful in-place subschemas, so it must follow them. Like its array counterpart it is
  // skipped after a failure in this function.
  if (auto* uneval = s.if_contains("unevaluatedProperties")) {
    if (valid) {
      for (const auto& kv : obj) {
        std::string key(kv.key());
        if (ann.prop_evaluated(key)) continue;
        PathGuard ig(instance_loc_, key);
        QORV_CHECK(child(*uneval, kv.value(), ann, "unevaluatedProperties", nullptr,
                         [&] { return fmt::format("The unevaluated property '{}' is not allowed.", key); }));
      }
      ann.all_props = true;
    }
  }
  return valid;
}

#undef QORV_CHECK

// Compiled on first use and then reused for schema checks.
const Validator& meta_validator() {
  static const Validator v = [] {
    CompileOptions o;
    // Checking the meta-schema against itself would call meta_validator again while its static is
    // still being initialised.
    o.check_meta_schema = false;
    return Validator::compile(*meta_schemas().at(kDraft202012), o);
  }();
  return v;
}

// Needs at least one error, since front() is called on the list. The checked instance was a
// schema, so its instance location is reported as the location in the schema.
SchemaError invalid_schema(const ValidationResult& result) {
  const auto& first = result.errors.front();
  std::string where = first.instance_location.empty() ? "the schema root" : "'" + first.instance_location + "'";
  json::array list;
  for (const auto& e : result.errors)
    list.push_back(json::object{{"schema_location", e.instance_location},
                                {"meta_schema_location", e.keyword_location},
                                {"keyword", e.keyword},
                                {"message", e.message}});
  return SchemaError(fmt::format("The schema is invalid at {}: {}", where, first.message), {{"errors", list}});
}

}  // namespace

Validator::Validator(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
Validator::~Validator() = default;

Validator Validator::compile(const json::value& schema, const CompileOptions& options) {
  // Tested first, so that even without the meta-schema check a number or array is refused here and
  // does not pass as a schema without constraints.
  if (!schema.is_object() && !schema.is_bool())
    throw SchemaError(fmt::format("A schema must be an object or a boolean, not {}.", short_text(schema)));
  if (options.check_meta_schema) {
    ValidationResult meta = meta_validator().validate(schema);
    if (!meta.valid()) throw invalid_schema(meta);
  }
  auto compiled = std::make_shared<Compiled>();
  compiled->max_depth = options.max_depth;
  // The schema is copied, so the caller may change or destroy the argument afterwards. The tables
  // point into this copy, which compiled owns.
  Compiler(*compiled, options.registry).add_root(std::make_shared<const json::value>(schema));
  return Validator(std::move(compiled));
}

ValidationResult Validator::validate(const json::value& instance) const {
  ValidationResult result;
  // The return value is not needed, because run puts its failures into the list. A SchemaError for
  // too deep an evaluation passes through to the caller.
  Evaluator(*compiled_, &result.errors).run(instance);
  return result;
}

// The null list makes the evaluation stop at the first failure and build no error list, which is
// cheaper than validate.
bool Validator::is_valid(const json::value& instance) const {
  return Evaluator(*compiled_, nullptr).run(instance);
}

// Reports problems as a result instead of throwing SchemaError. A schema that passes the
// meta-schema is also compiled, since unresolved references and invalid patterns show up just
// there.
ValidationResult check_schema(const json::value& schema, const SchemaRegistry* registry) {
  ValidationResult result = meta_validator().validate(schema);
  if (!result.valid()) return result;
  try {
    CompileOptions o;
    // The check has been made above, and its errors would be reported by an exception here.
    o.check_meta_schema = false;
    o.registry = registry;
    (void)Validator::compile(schema, o);
  } catch (const SchemaError& e) {
    // The exception carries no location in a form used here, so the three location and keyword
    // fields stay empty.
    result.errors.push_back({"", "", "", e.str()});
  }
  return result;
}

}  // namespace qorv_zavodizod::json_schema
