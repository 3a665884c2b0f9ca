/*
 * Builds attachments from a URL and asks the server for the MIME type when none is given. create
 * packs its options into a map for model_validate, which fills the gaps through _populate_defaults
 * and then checks the fields. Building an attachment can therefore block on the network, with a
 * HEAD request first and a GET request if that gives no type. The URL has to pass url_allowed
 * before any request is made, and log lines show it only in redacted form.
 */
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"

#include <cctype>

#include <fmt/format.h>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "schema/attachment/download.hpp"

namespace qorv_zavodizod::schema::attachment {
namespace {

using utils::AnyMap;
using utils::Value;

const qorv_core::Logger& logger() {
  // Looked up once and kept for the life of the program, so the returned reference stays valid.
  static const auto instance =
      qorv_core::LoggerManager().get_logger("qorv_zavodizod.schema.attachment.url_attachment");
  return *instance;
}

// A value of another type, such as a number, counts as present and is left for the later field
// checks.
bool missing_or_empty(const Value* v) { return v == nullptr || v->is_null() || (v->is_string() && v->as_string().empty()); }

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

// Short description of a failed request that repeats no part of the URL.
std::string describe_failure(const std::exception& e) {
  if (const auto* status = dynamic_cast<const qorv_core::net::HttpStatusError*>(&e))
    return fmt::format("HTTP status {} {}", status->status(), status->reason());
  if (dynamic_cast<const qorv_core::net::TransportTimeoutError*>(&e) != nullptr) return "timed out";
  if (dynamic_cast<const qorv_core::net::RedirectError*>(&e) != nullptr) return "redirect refused or too many redirects";
  if (dynamic_cast<const qorv_core::net::TlsError*>(&e) != nullptr) return "TLS handshake failed";
  if (dynamic_cast<const qorv_core::net::AddressNotAllowedError*>(&e) != nullptr) return "address not allowed";
  if (dynamic_cast<const qorv_core::net::ConnectionError*>(&e) != nullptr) return "connection failed";
  if (dynamic_cast<const qorv_core::net::ProtocolError*>(&e) != nullptr) return "invalid HTTP response";
  if (dynamic_cast<const qorv_core::ValueErrorKind*>(&e) != nullptr) return "invalid URL";
  if (const auto* base = dynamic_cast<const qorv_core::BaseError*>(&e)) return std::string(base->class_name());
  return "request failed";
}

}  // namespace

// Fills data in place, in a fixed order: the URL is checked, the MIME type is found with its help,
// and the extension is derived from the MIME type. Without a URL key it stops early and leaves the
// verdict to validate_fields.
void URLAttachment::_populate_defaults(AnyMap& data) {
  if (!data.contains(Key::METADATA.value())) data.set(std::string(Key::METADATA.value()), AnyMap{});
  const Value* url_value = data.find(Key::URL.value());
  if (url_value == nullptr) return;
  // A copy, so it does not depend on the map entry while the set calls below change the map.
  const std::string url = url_value->is_string() ? url_value->as_string() : url_value->repr();
  // Must stay ahead of _detect_mime_type, or a request would go out to a host that is not allowed.
  // A URL that is not a string is refused with the same message, showing its repr.
  if (!url_value->is_string() || !detail::url_allowed(url, detail::AllowedHosts::from_environment()))
    throw exceptions::ZavodizodValueError(detail::unsafe_url_message(url));
  // A MIME type given by the caller saves both requests.
  if (missing_or_empty(data.find(Key::MIME_TYPE.value())))
    data.set(std::string(Key::MIME_TYPE.value()), _detect_mime_type(url));
  if (missing_or_empty(data.find(Key::EXTENSION.value()))) {
    // Looked up afresh because the step above may have just added the key. The pointer cannot be
    // null here: the key was either present with a value or has been set.
    const Value* mime = data.find(Key::MIME_TYPE.value());
    std::optional<std::string> ext = mime->is_string() ? guess_extension(mime->as_string()) : std::nullopt;
    // An unknown MIME type leaves an empty extension and is not an error.
    data.set(std::string(Key::EXTENSION.value()), ext.value_or(""));
  }
}

std::shared_ptr<URLAttachment> URLAttachment::model_validate(AnyMap input) {
  if (!input.contains("data")) input.set("data", "");
  if (!input.contains("filename")) input.set("filename", "");
  try {
    _populate_defaults(input);
  } catch (const exceptions::ZavodizodValueError& e) {
    // The empty field name marks an error of the whole record. Only ZavodizodValueError is
    // converted here; other exception types that do not derive from it pass through unchanged.
    throw utils::ValidationError("URLAttachment", {{"", e.message().value_or("")}});
  }
  return std::make_shared<URLAttachment>(validate_fields(input, "URLAttachment"));
}

// Options that are not set stay out of the map, so model_validate treats them as missing. Leaving
// out mime_type therefore triggers detection over the network.
std::shared_ptr<URLAttachment> URLAttachment::create(std::string url, URLAttachmentOptions options) {
  AnyMap input;
  input.set("url", std::move(url));
  if (options.filename) input.set("filename", *options.filename);
  if (options.mime_type) input.set("mime_type", *options.mime_type);
  if (options.extension) input.set("extension", *options.extension);
  if (options.metadata) input.set("metadata", *options.metadata);
  return model_validate(std::move(input));
}

// Returns the lowercased header and whether the request went through. An empty text with true
// means the server answered without a content type; with false it means the request failed, which
// is logged and not thrown.
std::pair<std::string, bool> URLAttachment::_fetch_content_type(const std::string& url, bool head) {
  const std::string_view method = head ? HTTPConfig::METHOD_HEAD : HTTPConfig::METHOD_GET;
  try {
    qorv_core::net::HttpClientOptions options = detail::download_options();
    // Only HEAD turns redirects off; GET keeps the mode that download_options sets.
    if (head) options.redirects = qorv_core::net::RedirectMode::none;
    qorv_core::net::HttpClient client(options);
    qorv_core::net::HttpRequest request{.method = std::string(method), .url = detail::wire_url(url)};
    if (!head) request.headers = GET_REQUEST_HEADERS();
    // Only the header is read; closing the stream drops whatever body the server sends.
    std::string content_type = qorv_core::run_sync([&]() -> qorv_core::Task<std::string> {
      qorv_core::net::HttpStream response = co_await client.stream(std::move(request));
      std::string type = response.headers().get(HTTPConfig::HEADER_CONTENT_TYPE).value_or("");
      response.close();
      co_return type;
    });
    return {lower(std::move(content_type)), true};
  } catch (const std::exception& e) {
    logger().warning(fmt::format("{} request failed for URL: {}. Error: {}", method, redact_url(url), describe_failure(e)));
    return {"", false};
  }
}

// Cuts at the first parameter separator and trims the rest. A missing header, an empty one and one
// with nothing before the separator all give DEFAULT_MIME_TYPE.
std::string URLAttachment::_parse_content_type(const std::optional<std::string>& content_type) {
  const std::string_view text = content_type ? std::string_view(*content_type) : std::string_view();
  const std::string mime = trim(text.substr(0, text.find(CONTENT_TYPE_PARAM_SEPARATOR)));
  return mime.empty() ? std::string(DEFAULT_MIME_TYPE) : mime;
}

// Throws only if both requests fail. If one was answered but no type was sent, the result is
// DEFAULT_MIME_TYPE and an error in the log.
std::string URLAttachment::_detect_mime_type(const std::string& url) {
  auto [head_type, head_ok] = _fetch_content_type(url, true);
  std::string get_type;
  bool get_ok = false;
  // GET also runs after a successful HEAD that carried no content type, not just after a failed
  // one.
  if (head_type.empty()) std::tie(get_type, get_ok) = _fetch_content_type(url, false);
  if (!head_ok && !get_ok)
    throw exceptions::ZavodizodRuntimeError("Failed to detect MIME type for URL: " + redact_url(url) +
                                            ". Both HEAD and GET requests failed. Check that the URL is reachable, "
                                            "then retry.");
  std::string mime = _parse_content_type(head_type.empty() ? get_type : head_type);
  if (mime == DEFAULT_MIME_TYPE)
    logger().error(fmt::format("Invalid MIME type detected for URL: {}. Using default MIME type: {}", redact_url(url),
                               DEFAULT_MIME_TYPE));
  return mime;
}

// A filename passed to create is not in the dump, and model_validate would set it to an empty
// string when reading the dump back.
AnyMap URLAttachment::model_dump() const {
  AnyMap out = Attachment::model_dump();
  out.erase("data");
  out.erase("filename");
  return out;
}

std::string URLAttachment::repr() const {
  using qorv_core::pyrepr::quote;
  return fmt::format("URLAttachment(url={}, mime_type={}, metadata={})",
                     url ? quote(qorv_core::net::redact_url(*url)) : "None", quote(mime_type), metadata_repr());
}

}  // namespace qorv_zavodizod::schema::attachment
