/*
 * Builds a multipart/form-data body in memory, along with the Content-Type value that announces
 * it. The add methods gather parts in order, and encode() joins them without changing the form, so
 * it can be called again. Header value and body share one boundary, so both must come from the
 * same object.
 */
#include "qorv_core/net/multipart.hpp"

#include <random>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"

namespace qorv_core::net {

namespace {

// Quoted-string parameter value as browsers encode it in form data.
std::string quote(std::string_view s) {
  // Escaping keeps a value inside its quotes and on its own header line: a"b becomes a%22b.
  std::string out;
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

bool clean(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {
  if (boundary_.empty()) {
    std::random_device rd;
    // The prefix of five characters and four groups of eight hex digits make 37, within the limit
    // of 70 checked below.
    boundary_ = fmt::format("qorv-{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
  }
  if (boundary_.size() > 70 || !clean(boundary_) || boundary_.find('"') != std::string::npos)
    throw ValueError("Invalid multipart boundary.");
}

MultipartForm& MultipartForm::add_field(std::string name, std::string value) {
  parts_.push_back(Part{std::move(name), {}, {}, std::move(value), false});
  return *this;
}

MultipartForm& MultipartForm::add_file(std::string name, std::string filename, std::string content_type,
                                       std::string data) {
  // The type goes into the part's header unescaped, so a line break in it would start another
  // header line.
  if (!clean(content_type)) throw ValueError("Invalid content type for a multipart file.");
  parts_.push_back(Part{std::move(name), std::move(filename), std::move(content_type), std::move(data), true});
  return *this;
}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartForm::encode() const {
  const std::string delimiter = "--" + boundary_;
  std::string out;
  for (const auto& part : parts_) {
    // The delimiter is searched for anywhere in the data, not just at the start of a line.
    if (part.data.find(delimiter) != std::string::npos)
      throw ValueError("A multipart part contains the boundary.");
    out += delimiter + "\r\nContent-Disposition: form-data; name=\"" + quote(part.name) + "\"";
    if (part.file) {
      out += "; filename=\"" + quote(part.filename) + "\"\r\nContent-Type: ";
      out += part.content_type.empty() ? "application/octet-stream" : part.content_type;
    }
    // The blank line ends the part's headers; the line break after the data belongs to the next
    // delimiter.
    out += "\r\n\r\n" + part.data + "\r\n";
  }
  out += delimiter + "--\r\n";
  return out;
}

}  // namespace qorv_core::net
