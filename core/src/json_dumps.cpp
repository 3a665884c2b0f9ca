#include "qorv_core/json_dumps.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <boost/json/value.hpp>

#include "qorv_core/pyrepr.hpp"

namespace qorv_core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = pyrepr::decode_next(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, cp);
    } else if (cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      append_u_escape(out, cp);  // an undecodable byte
    } else if (!ensure_ascii) {
      out.append(text.substr(start, pos - start));
    } else if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out += '"';
}

class Writer {
 public:
  Writer(std::string& out, const JsonDumpsOptions& options) : out_(out), options_(options) {}

  void write(const boost::json::value& v, int depth) {
    switch (v.kind()) {
      case boost::json::kind::null: out_ += "null"; break;
      case boost::json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: out_ += std::to_string(v.get_int64()); break;
      case boost::json::kind::uint64: out_ += std::to_string(v.get_uint64()); break;
      case boost::json::kind::double_: write_double(v.get_double()); break;
      case boost::json::kind::string: write_string(out_, v.get_string(), options_.ensure_ascii); break;
      case boost::json::kind::array: {
        const auto& arr = v.get_array();
        if (arr.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& item : arr) {
          separator(first, depth + 1);
          write(item, depth + 1);
        }
        newline(depth);
        out_ += ']';
        break;
      }
      case boost::json::kind::object: {
        const auto& obj = v.get_object();
        if (obj.empty()) {
          out_ += "{}";
          break;
        }
        std::vector<const boost::json::key_value_pair*> entries;
        entries.reserve(obj.size());
        for (const auto& e : obj) entries.push_back(&e);
        if (options_.sort_keys)
          std::sort(entries.begin(), entries.end(),
                           [](const auto* a, const auto* b) { return a->key() < b->key(); });
        out_ += '{';
        bool first = true;
        for (const auto* e : entries) {
          separator(first, depth + 1);
          write_string(out_, e->key(), options_.ensure_ascii);
          out_ += ": ";
          write(e->value(), depth + 1);
        }
        newline(depth);
        out_ += '}';
        break;
      }
    }
  }

 private:
  void write_double(double d) {
    if (std::isnan(d))
      out_ += "NaN";
    else if (std::isinf(d))
      out_ += d < 0 ? "-Infinity" : "Infinity";
    else
      out_ += pyrepr::float_repr(d);
  }

  // Before an item: "," (indented) or ", " (one line) after the first, then the item's line break.
  void separator(bool& first, int depth) {
    if (!first) out_ += options_.indent ? "," : ", ";
    first = false;
    newline(depth);
  }

  void newline(int depth) {
    if (!options_.indent) return;
    out_ += '\n';
    const int width = std::max(0, *options_.indent);
    out_.append(static_cast<std::size_t>(width) * static_cast<std::size_t>(depth), ' ');
  }

  std::string& out_;
  const JsonDumpsOptions& options_;
};

}  // namespace

std::string json_dumps(const boost::json::value& value, const JsonDumpsOptions& options) {
  std::string out;
  Writer(out, options).write(value, 0);
  return out;
}

}  // namespace qorv_core
