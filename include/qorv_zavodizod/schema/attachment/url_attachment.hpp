// Attachment that stays on the web: it holds the file's URL, and its MIME type comes from the
// caller or from the server's Content-Type (HEAD, then a one-byte ranged GET).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_zavodizod::schema::attachment {

// Named options of URLAttachment::create.
struct URLAttachmentOptions {
  std::optional<std::string> filename{};
  std::optional<std::string> mime_type{};
  std::optional<std::string> extension{};
  std::optional<utils::AnyMap> metadata{};
};

class URLAttachment : public Attachment {
 public:
  // Plain build from finished fields: no check and no request.
  explicit URLAttachment(Fields fields) : Attachment(std::move(fields)) {}

  // Map road: runs _populate_defaults on the input (URL check, MIME detection, extension), then
  // the field checks. A refused URL throws utils::ValidationError carrying the message of the
  // ZavodizodValueError; failed detection throws ZavodizodRuntimeError unchanged. Blocks while
  // the detection requests run.
  static std::shared_ptr<URLAttachment> model_validate(utils::AnyMap input);
  static std::shared_ptr<URLAttachment> create(std::string url, URLAttachmentOptions options = {});

  // Completes the raw input in place: metadata default, URL check, MIME type, extension (with ".").
  static void _populate_defaults(utils::AnyMap& data);
  // HEAD, then a ranged GET when the HEAD gave no Content-Type; DEFAULT_MIME_TYPE (logged) when
  // neither names a type; ZavodizodRuntimeError when both requests failed.
  static std::string _detect_mime_type(const std::string& url);
  // The lower-cased Content-Type of one request (empty when none) and whether it succeeded.
  // Never throws. Only public addresses, and those the allow-list names, are connected to.
  // Redirects are not followed by the HEAD; the GET follows at most HTTPConfig::MAX_REDIRECTS,
  // each target passing the same URL check as the first URL.
  static std::pair<std::string, bool> _fetch_content_type(const std::string& url, bool head = true);
  // The MIME type of a Content-Type value, DEFAULT_MIME_TYPE when it names none.
  static std::string _parse_content_type(const std::optional<std::string>& content_type);

  static URLAttachmentAIO<URLAttachment> aio() { return URLAttachmentAIO<URLAttachment>(); }

  // Factories that build a URLAttachment from loaded bytes (no URL check, no request).
  static std::shared_ptr<URLAttachment> from_bytes(std::string bytes, std::optional<std::string> filename = std::nullopt,
                                                   std::optional<utils::AnyMap> metadata = std::nullopt) {
    return from_bytes_as<URLAttachment>(std::move(bytes), std::move(filename), std::move(metadata));
  }
  static std::shared_ptr<URLAttachment> from_url(const std::string& url, std::optional<std::string> filename = std::nullopt,
                                                 std::optional<utils::AnyMap> metadata = std::nullopt) {
    return from_url_as<URLAttachment>(url, std::move(filename), std::move(metadata));
  }

  std::string repr() const override;
  // Leaves out data and filename.
  utils::AnyMap model_dump() const override;
};

}  // namespace qorv_zavodizod::schema::attachment
