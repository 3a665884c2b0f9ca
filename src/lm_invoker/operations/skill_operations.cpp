/*
 * Provides the shared part of skill handling: reading a skill's name from the front matter of its
 * SKILL.md text, and the public skill and version operations. Name reading goes from a UTF-8 check
 * to cutting out the YAML block, typing the value by YAML 1.1 rules and testing the name. Public
 * operations delegate to `do_` methods through `_wrapped`, and the defaults of those methods here
 * report the operation as unsupported. The YAML helpers give values the text that Python would
 * show, so a name that is not a string can still be tested or quoted in an error.
 */
#include "qorv_zavodizod/lm_invoker/operations/skill_operations.hpp"

#include <cmath>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "qorv_core/deprecation.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

using exceptions::InvokerErrorArgs;
using exceptions::SkillOperationError;

// Accepts "pdf-tools" but refuses "-a", "a-" and "a--b". Since only ASCII characters pass, the
// limit of 64 bytes is also one of 64 characters.
bool is_valid_skill_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  bool previous_hyphen = true;  // no leading hyphen
  for (char c : name) {
    if (c == '-') {
      if (previous_hyphen) return false;
      previous_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      previous_hyphen = false;
    } else {
      return false;
    }
  }
  // Still true after a final hyphen, which makes a trailing one invalid.
  return !previous_hyphen;
}

namespace {

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int extra;
    char32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07;
    } else {
      return false;
    }
    for (int k = 1; k <= extra; ++k) {
      // A sequence cut off by the end of the text is invalid.
      if (i + k >= s.size()) return false;
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
      // sign.
      cp = (cp << 6) | (c & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 decodes to 0, below the 0x800 that
    // three bytes require, and F4 90 80 80 gives 0x110000.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

// Serves as the cause attached to a format error when the bytes are not valid UTF-8.
class Utf8DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scalar typed by the YAML 1.1 rules of a safe loader.
struct Resolved {
  // Needed beside the text, because a plain null and a quoted "None" both have the text "None".
  enum Kind { Null, Bool, Int, Float, Date, String } kind = String;
  std::string text;  // Python text form (str) of the value
};

// YAML 1.1 allows underscores between digits, which the number conversions do not: "1_000" becomes
// "1000".
std::string strip_underscores(std::string s) {
  std::erase(s, '_');
  return s;
}

// Types an unquoted scalar by trying the patterns in turn, each against the whole text. What
// matches none of them stays a string with its text unchanged.
Resolved resolve_plain(const std::string& s) {
  // The empty last alternative makes an empty scalar null.
  static const std::regex null_re("~|null|Null|NULL|");
  static const std::regex true_re("yes|Yes|YES|true|True|TRUE|on|On|ON");
  static const std::regex false_re("no|No|NO|false|False|FALSE|off|Off|OFF");
  // Covers binary, octal, decimal, hexadecimal and base-60 forms. "08" fits none of them, as 8 is
  // no octal digit, and so stays a string.
  static const std::regex int_re(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
  // A dot is required, and an exponent needs its sign: "1.5e+3" is a float, while "1e3" and
  // "1.5e3" stay strings.
  static const std::regex float_re(
      "[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(?::[0-5]?["
      "0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)");
  static const std::regex date_re("[0-9]{4}-[0-9]{2}-[0-9]{2}");
  if (std::regex_match(s, null_re)) return {Resolved::Null, "None"};
  if (std::regex_match(s, true_re)) return {Resolved::Bool, "True"};
  if (std::regex_match(s, false_re)) return {Resolved::Bool, "False"};
  if (std::regex_match(s, int_re)) {
    std::string v = strip_underscores(s);
    bool negative = false;
    if (v[0] == '-' || v[0] == '+') {
      negative = v[0] == '-';
      v.erase(0, 1);
    }
    __int128 value = 0;
    if (v.find(':') != std::string::npos) {
      std::size_t start = 0;
      while (start <= v.size()) {
        auto end = v.find(':', start);
        if (end == std::string::npos) end = v.size();
        // Base 60, one part at a time: "1:30" gives 1 * 60 + 30 = 90.
        value = value * 60 + std::stoll(v.substr(start, end - start));
        start = end + 1;
      }
    } else if (v.starts_with("0b")) {
      for (char c : v.substr(2)) value = value * 2 + (c - '0');
    } else if (v.starts_with("0x")) {
      for (char c : v.substr(2)) value = value * 16 + std::stoi(std::string(1, c), nullptr, 16);
    } else if (v.size() > 1 && v[0] == '0') {
      for (char c : v.substr(1)) value = value * 8 + (c - '0');
    } else {
      for (char c : v) value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    std::string digits;
    __int128 magnitude = value < 0 ? -value : value;
    // Writes the digits from the last to the first, by hand because std::to_string has no overload
    // for 128-bit integers. The loop body runs at least once, so zero gives "0".
    do {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
      magnitude /= 10;
    } while (magnitude > 0);
    if (value < 0) digits.insert(digits.begin(), '-');
    return {Resolved::Int, digits};
  }
  if (std::regex_match(s, float_re)) {
    std::string v = strip_underscores(s);
    double value;
    if (v.find("inf") != std::string::npos || v.find("Inf") != std::string::npos ||
        v.find("INF") != std::string::npos) {
      value = v[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    } else if (v.find("nan") != std::string::npos || v.find("NaN") != std::string::npos ||
               v.find("NAN") != std::string::npos) {
      value = std::nan("");
    } else if (v.find(':') != std::string::npos) {
      bool negative = v[0] == '-';
      // The sign is taken off first so that it applies to the whole sum: "-1:30.5" gives -90.5,
      // not -60 + 30.5.
      if (v[0] == '-' || v[0] == '+') v.erase(0, 1);
      value = 0;
      std::size_t start = 0;
      while (start <= v.size()) {
        auto end = v.find(':', start);
        if (end == std::string::npos) end = v.size();
        value = value * 60 + std::stod(v.substr(start, end - start));
        start = end + 1;
      }
      if (negative) value = -value;
    } else {
      value = std::stod(v);
    }
    // The text comes from the parsed number, so the scalar's original spelling is not kept.
    return {Resolved::Float, qorv_core::pyrepr::float_repr(value)};
  }
  // Only the plain date form is recognized; a timestamp with a time of day stays a string.
  if (std::regex_match(s, date_re)) return {Resolved::Date, s};
  return {Resolved::String, s};
}

// Uses the tag yaml-cpp gives a scalar: "?" marks a plain one, whose type follows from its text,
// and "!" a quoted one, which is always a string. So 42 is an integer and "42" in quotes is text.
Resolved resolve_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "?") return resolve_plain(node.Scalar());
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return {Resolved::String, node.Scalar()};
  // Other standard tags do not force a type; the text still decides, so `!!int abc` yields a
  // string.
  if (tag.starts_with("tag:yaml.org,2002:")) return resolve_plain(node.Scalar());
  // Thrown as a YAML exception so that the handler in `_parse_frontmatter` turns it into a format
  // error.
  throw YAML::Exception(node.Mark(), "could not determine a constructor for the tag '" + tag + "'");
}

// Python repr of a loaded value (element form inside lists and maps).
std::string value_repr(const YAML::Node& node);

// Python str of a loaded value.
Resolved value_text(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) {
    // A null node with the non-plain tag "!" counts as an empty string rather than as null.
    if (node.IsDefined() && node.Tag() == "!") return {Resolved::String, ""};
    return {Resolved::Null, "None"};
  }
  if (node.IsScalar()) return resolve_scalar(node);
  // A list or map is reported with kind String but holds its repr, so callers that need a real
  // string must also check that the node is a scalar.
  return {Resolved::String, value_repr(node)};
}

// Walks lists and maps recursively. Strings inside them are quoted while numbers stay bare, so the
// items of [1, x] become 1 and 'x'.
std::string value_repr(const YAML::Node& node) {
  if (node.IsSequence()) {
    std::vector<std::string> items;
    for (const auto& item : node) items.push_back(value_repr(item));
    return qorv_core::pyrepr::list_repr(items);
  }
  if (node.IsMap()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : node) entries.emplace_back(value_repr(entry.first), value_repr(entry.second));
    return qorv_core::pyrepr::dict_repr(entries);
  }
  Resolved r = value_text(node);
  if (r.kind == Resolved::String) return qorv_core::pyrepr::quote(r.text);
  // A date shows its constructor form only as an element; at the top level value_text gives the
  // bare date.
  if (r.kind == Resolved::Date) return "datetime.date(" + r.text + ")";
  return r.text;
}

}  // namespace

// Does not return. `_parse_frontmatter` relies on that when it dereferences the block right after
// the check for a missing one. A null cause means that no underlying exception exists.
void SkillOperations::raise_format_error(std::exception_ptr cause) const {
  throw SkillOperationError(InvokerErrorArgs{.message = std::string(INVALID_SKILL_FORMAT_MSG),
                                             .class_name = std::string(class_name()),
                                             .debug_info = {},
                                             .error = cause});
}

// Returns the text between the delimiter lines without the delimiters. No value means that the
// block is missing or unclosed, an empty string that it is there but empty.
std::optional<std::string> SkillOperations::_extract_frontmatter(std::string_view text) {
  std::string opening = std::string(FRONTMATTER_DELIMITER) + "\n";
  if (!text.starts_with(opening)) return std::nullopt;
  std::string closing = "\n" + std::string(FRONTMATTER_DELIMITER);
  // Sought from the fifth character: an empty block closes right after the opening line.
  std::size_t from = opening.size() - 1;
  // The search starts at the newline that ends the opening line, since the same newline may also
  // begin the closing delimiter.
  auto end = text.find(closing, from);
  if (end == std::string_view::npos) return std::nullopt;
  // That shared newline was matched: with a three-character delimiter the opening takes 4
  // characters and the closing is found at 3. Without this test the length below would wrap
  // around.
  if (end < opening.size()) return std::string();
  return std::string(text.substr(opening.size(), end - opening.size()));
}

// Reports what the name field holds and leaves the verdict to `_extract_skill_name`. Bad UTF-8, a
// missing block, broken YAML and a root that is not a map all end in the same format error, with a
// cause where there is one.
SkillOperations::FrontMatterName SkillOperations::_parse_frontmatter(std::string_view data) const {
  if (!is_valid_utf8(data))
    raise_format_error(std::make_exception_ptr(Utf8DecodeError("'utf-8' codec can't decode the SKILL.md bytes")));
  auto block = _extract_frontmatter(data);
  if (!block) raise_format_error();
  YAML::Node root;
  std::exception_ptr yaml_failure;
  FrontMatterName result;
  try {
    root = YAML::Load(*block);
    if (!root.IsMap()) {
      // Valid YAML of the wrong shape, such as a list, has no exception to pass on, so the format
      // error below goes out without a cause.
      yaml_failure = nullptr;
    } else {
      YAML::Node value = root[std::string(NAME_FIELD)];
      if (value.IsDefined()) {
        result.present = true;
        // Stays inside the try block because an unknown tag on the value throws a YAML exception.
        Resolved r = value_text(value);
        result.is_null = r.kind == Resolved::Null;
        // The scalar test keeps lists and maps out, whose repr also has kind String.
        result.is_string = r.kind == Resolved::String && value.IsScalar();
        result.text = std::move(r.text);
      }
      return result;
    }
  } catch (const YAML::Exception&) {
    yaml_failure = std::current_exception();
  }
  raise_format_error(yaml_failure);
}

// A missing, null or blank name counts as a format error, while other bad names get a message that
// quotes them. Names that are not strings are judged by their text: `name: 42` passes as "42", but
// `name: true` becomes "True" and fails on the capital letter.
std::string SkillOperations::_extract_skill_name(std::string_view data) const {
  FrontMatterName name = _parse_frontmatter(data);
  if (!name.present || name.is_null) raise_format_error();
  if (name.is_string && name.text.find_first_not_of(" \t\n\r\f\v") == std::string::npos) raise_format_error();
  if (!is_valid_skill_name(name.text)) {
    throw SkillOperationError(InvokerErrorArgs{
        .message = "Invalid skill name " + qorv_core::pyrepr::quote(name.text) +
                   ". Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or trailing "
                   "hyphen, and retry.",
        .class_name = std::string(class_name()),
        .debug_info = {},
        .error = nullptr});
  }
  return name.text;
}

// Skill operations.

qorv_core::Task<schema::Skill> SkillOperations::create(schema::attachment::AttachmentPtr file, std::optional<std::string> name,
                                                       boost::json::object options) {
  // The task from `do_create` is handed to `_wrapped` together with the operation's label; the
  // other public operations follow the same pattern.
  return _wrapped("create", do_create(std::move(file), std::move(name), std::move(options)));
}
qorv_core::Task<std::vector<schema::Skill>> SkillOperations::list() {
  return _wrapped("list", do_list());
}
qorv_core::Task<std::vector<schema::Skill>> SkillOperations::list_skill() {
  // The warning is given when the method is called, not when the returned task is awaited.
  warn_deprecated("list_skill", {"0.6.0", "0.7.0", "Use `skill.list()` instead."});
  // Fails as `list` fails, under its label.
  return list();
}
qorv_core::Task<schema::Skill> SkillOperations::retrieve(std::string skill_id) {
  return _wrapped("retrieve", do_retrieve(std::move(skill_id)));
}
qorv_core::Task<void> SkillOperations::delete_(std::string skill_id) {
  return _wrapped("delete", do_delete(std::move(skill_id)));
}
qorv_core::Task<schema::Skill> SkillOperations::update(std::string skill_id, schema::attachment::AttachmentPtr file,
                                                       boost::json::object options) {
  warn_deprecated("update", {"0.6.0", "0.7.0", "Use `skill.version.create(skill_id, file, **kwargs)` instead."});
  return _wrapped("update", do_update(std::move(skill_id), std::move(file), std::move(options)));
}
qorv_core::Task<std::vector<schema::Skill>> SkillOperations::list_versions(std::string skill_id) {
  warn_deprecated("list_versions", {"0.6.0", "0.7.0", "Use `skill.version.list(skill_id)` instead."});
  return _wrapped("list_versions", do_list_versions(std::move(skill_id)));
}

void SkillOperations::warn_deprecated(std::string_view operation, const qorv_core::Deprecation& info) const {
  qorv_core::warn_deprecated(std::string(class_name()) + "." + std::string(operation), info);
}

// Not a coroutine, so the error is thrown at the call itself, unlike in the `do_` defaults below.
VersionOperations& SkillOperations::version() { raise_unsupported_member(_invoker, "skill.version"); }

qorv_core::Task<schema::Skill> SkillOperations::do_create(schema::attachment::AttachmentPtr, std::optional<std::string>,
                                                          boost::json::object) {
  raise_unsupported(_invoker, "skill.create");
  // Not reached after the raise, but the `co_return` makes this a coroutine, so the error belongs
  // to the task that `_wrapped` receives instead of escaping while its argument is evaluated. The
  // other defaults use the same form.
  co_return schema::Skill{};
}
qorv_core::Task<std::vector<schema::Skill>> SkillOperations::do_list() {
  raise_unsupported(_invoker, "skill.list");
  co_return std::vector<schema::Skill>{};
}
qorv_core::Task<schema::Skill> SkillOperations::do_retrieve(std::string) {
  raise_unsupported(_invoker, "skill.retrieve");
  co_return schema::Skill{};
}
qorv_core::Task<void> SkillOperations::do_delete(std::string) {
  raise_unsupported(_invoker, "skill.delete");
  co_return;
}
qorv_core::Task<schema::Skill> SkillOperations::do_update(std::string, schema::attachment::AttachmentPtr, boost::json::object) {
  raise_unsupported(_invoker, "skill.update");
  co_return schema::Skill{};
}
qorv_core::Task<std::vector<schema::Skill>> SkillOperations::do_list_versions(std::string) {
  raise_unsupported(_invoker, "skill.list_versions");
  co_return std::vector<schema::Skill>{};
}

// Version operations.

qorv_core::Task<std::vector<schema::Skill>> VersionOperations::list(std::string skill_id) {
  // Carries the same "list" label as the skill operation; only the unsupported error of the
  // default spells out "skill.version.list".
  return _wrapped("list", do_list(std::move(skill_id)));
}
qorv_core::Task<schema::Skill> VersionOperations::create(std::string skill_id, schema::attachment::AttachmentPtr file,
                                                         boost::json::object options) {
  // Takes the skill's id beside the file, because a version is added to an existing skill.
  return _wrapped("create", do_create(std::move(skill_id), std::move(file), std::move(options)));
}
qorv_core::Task<schema::Skill> VersionOperations::retrieve(std::string skill_id, std::string version) {
  return _wrapped("retrieve", do_retrieve(std::move(skill_id), std::move(version)));
}
// The trailing underscore is needed because `delete` is a C++ keyword.
qorv_core::Task<void> VersionOperations::delete_(std::string skill_id, std::string version) {
  return _wrapped("delete", do_delete(std::move(skill_id), std::move(version)));
}

qorv_core::Task<std::vector<schema::Skill>> VersionOperations::do_list(std::string) {
  // As with the skill defaults, the error is raised inside the coroutine and so reaches the caller
  // through the wrapped task.
  raise_unsupported(_invoker, "skill.version.list");
  co_return std::vector<schema::Skill>{};
}
qorv_core::Task<schema::Skill> VersionOperations::do_create(std::string, schema::attachment::AttachmentPtr, boost::json::object) {
  raise_unsupported(_invoker, "skill.version.create");
  co_return schema::Skill{};
}
qorv_core::Task<schema::Skill> VersionOperations::do_retrieve(std::string, std::string) {
  raise_unsupported(_invoker, "skill.version.retrieve");
  co_return schema::Skill{};
}
qorv_core::Task<void> VersionOperations::do_delete(std::string, std::string) {
  raise_unsupported(_invoker, "skill.version.delete");
  co_return;
}

}  // namespace qorv_zavodizod::lm_invoker::operations
