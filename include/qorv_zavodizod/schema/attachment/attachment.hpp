// Attachment record: a file or media item with its name, MIME type, extension, optional source
// URL, metadata, per-provider options and optional context rendering.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/context_config.hpp"
#include "qorv_core/str_enum.hpp"
#include "qorv_zavodizod/schema/attachment/async_namespace.hpp"
#include "qorv_zavodizod/schema/attachment/constants.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::attachment {

// Defines where attachment context is inserted relative to the attachment.
QORV_STR_ENUM(ContextPlacement, (BEFORE, "before"), (AFTER, "after"));

// Attachment fields that can be rendered as context.
QORV_STR_ENUM(ContextField, (FILENAME, "filename"), (MIME_TYPE, "mime_type"), (URL, "url"), (METADATA, "metadata"));

using qorv_core::ContextConfig;

// Context configuration of an attachment; `fields` may only name ContextField values.
struct AttachmentContextConfig : ContextConfig {
  ContextPlacement context_placement = ContextPlacement::AFTER;

  // Throws utils::ValidationError when a field entry is not a ContextField.
  void validate() const;
  // Map road: fields, metadata_keys, template, context_placement; unknown keys are ignored.
  static AttachmentContextConfig model_validate(const utils::AnyMap& input);
};

namespace detail {
inline constexpr std::string_view DEFAULT_CONTEXT_TEMPLATE = "Attachment context:\n{context_json}";
}  // namespace detail

using ProviderConfig = std::map<ModelProvider, utils::AnyMap, std::less<>>;

class Attachment;
using AttachmentPtr = std::shared_ptr<Attachment>;
// An item of Attachment::to_context_contents: the attachment itself or a context text.
using ContextContent = std::variant<std::shared_ptr<const Attachment>, std::string>;

// Named options of Attachment::configure_context.
struct ContextOptions {
  // A member, or its text "before" / "after".
  std::variant<ContextPlacement, std::string> placement = ContextPlacement::AFTER;
  std::optional<std::vector<std::string>> fields{};
  std::optional<std::vector<std::string>> metadata_keys{};
  std::optional<std::string> template_{};
};

class Attachment : public std::enable_shared_from_this<Attachment> {
 public:
  struct Fields {
    std::string data;  // bytes
    std::string filename;
    std::string mime_type;
    std::string extension;
    std::optional<std::string> url;
    utils::AnyMap metadata;
    ProviderConfig provider_config;
    std::optional<AttachmentContextConfig> context_config;
  };

  explicit Attachment(Fields fields);
  virtual ~Attachment() = default;

  static AttachmentPtr create(Fields fields) { return std::make_shared<Attachment>(std::move(fields)); }
  // Map road: checks each field (data, filename, mime_type and extension required; provider
  // keys must be ModelProvider values); throws utils::ValidationError naming every failure.
  static AttachmentPtr model_validate(const utils::AnyMap& input);
  // The field checks of model_validate, reporting under `record_name`.
  static Fields validate_fields(const utils::AnyMap& input, std::string_view record_name);

  // --- Factories (Attachment::from_bytes builds an Attachment; URLAttachment's build its own) ---

  // Detects MIME type and extension from the content; a given file name is kept and its text
  // after the last "." becomes the extension; without one the name is "<uuid4>.<extension>".
  static AttachmentPtr from_bytes(std::string bytes, std::optional<std::string> filename = std::nullopt,
                                  std::optional<utils::AnyMap> metadata = std::nullopt) {
    return from_bytes_as<Attachment>(std::move(bytes), std::move(filename), std::move(metadata));
  }
  // Standard alphabet, characters outside it skipped; bad "=" fill throws qorv_core::ValueError.
  static AttachmentPtr from_base64(std::string_view base64_data, std::optional<std::string> filename = std::nullopt,
                                   std::optional<utils::AnyMap> metadata = std::nullopt) {
    return from_bytes_as<Attachment>(decode_base64(base64_data), std::move(filename), std::move(metadata));
  }
  // The MIME type written in the URL is ignored; the type is detected from the decoded bytes.
  static AttachmentPtr from_data_url(std::string_view data_url, std::optional<std::string> filename = std::nullopt,
                                     std::optional<utils::AnyMap> metadata = std::nullopt) {
    return from_bytes_as<Attachment>(decode_base64(data_url_payload(data_url)), std::move(filename),
                                     std::move(metadata));
  }
  // Blocking GET (5 s time-outs, at most 10 redirects, bounded body) of a public http(s) URL: a
  // URL that is_valid_url refuses throws ZavodizodValueError, and a host that resolves to a
  // non-public address (on any redirect hop) qorv_core::net::AddressNotAllowedError, unless
  // QORV_ATTACHMENT_ALLOW_HOSTS (host names, IP addresses, CIDR ranges) names the host or the
  // address. An error
  // status throws qorv_core::net::HttpStatusError rather than becoming the attachment's bytes.
  // Without a file name, the name is the URL's last path segment (no query or fragment).
  static AttachmentPtr from_url(const std::string& url, std::optional<std::string> filename = std::nullopt,
                                std::optional<utils::AnyMap> metadata = std::nullopt) {
    return from_url_as<Attachment>(url, std::move(filename), std::move(metadata));
  }
  // Blocking read of the whole file; file errors throw qorv_core::FileNotFoundError / OSError.
  static AttachmentPtr from_path(const std::string& path, std::optional<std::string> filename = std::nullopt,
                                 std::optional<utils::AnyMap> metadata = std::nullopt) {
    return from_bytes_as<Attachment>(read_file(path), name_or_parsed(filename, path), std::move(metadata));
  }

  // Text after the last "/", or the whole text.
  static std::string _parse_filename(std::string_view string);
  // The last path segment of a URL, without its query and fragment.
  static std::string _parse_url_filename(std::string_view url);

  // Writes the data to `path` (default: the file name in the working directory) and logs the
  // outcome. Never throws for file errors; returns false when the file was not written. Without
  // `path`, a file name that is not a plain name (separators, "." or "..") is refused.
  bool write_to_file(const std::optional<std::string>& path = std::nullopt) const;
  // Throws ZavodizodValueError when the data is empty.
  std::string to_base64() const;
  // "data:<mime>;base64,<data>"; throws ZavodizodValueError when the MIME type or data is empty.
  std::string to_data_url() const;

  // Merges options into the entry of `provider` and returns this attachment.
  Attachment& with_kwargs(const ModelProvider& provider, const utils::AnyMap& kwargs = {});
  // Throws the enumeration's ValueError (before any change) when `provider` names no provider.
  Attachment& with_kwargs(std::string_view provider, const utils::AnyMap& kwargs = {});

  // --- Context rendering ---
  Attachment& configure_context(ContextOptions options = {});
  std::optional<std::string> _format_context() const;
  // The attachment alone, or with its context text before or after it.
  std::vector<ContextContent> to_context_contents() const;

  // A fresh asynchronous loading namespace bound to Attachment.
  static AttachmentAIO<Attachment> aio() { return AttachmentAIO<Attachment>(); }

  virtual std::string repr() const;
  std::string str() const { return repr(); }
  // Field map in declaration order (data as its bytes, absent values as null); the derived
  // records leave out the fields they do not export.
  virtual utils::AnyMap model_dump() const;

  std::string data;
  std::string filename;
  std::string mime_type;
  std::string extension;
  std::optional<std::string> url;
  utils::AnyMap metadata;
  ProviderConfig provider_config;
  std::optional<AttachmentContextConfig> context_config;

  // --- Building blocks shared with the derived records and the async namespace ---

  // MIME type and extension (without ".") of the content: signature table, then libmagic, then
  // the MIME table's preferred extension, else the MIME subtype.
  struct Detected {
    std::string mime_type;
    std::string extension;
  };
  static Detected detect_type(std::string_view bytes);
  // Fields from_bytes builds from the content, name and metadata.
  static Fields fields_from_bytes(std::string bytes, std::optional<std::string> filename,
                                  std::optional<utils::AnyMap> metadata);
  template <class T>
  static std::shared_ptr<T> from_bytes_as(std::string bytes, std::optional<std::string> filename,
                                          std::optional<utils::AnyMap> metadata) {
    return std::make_shared<T>(fields_from_bytes(std::move(bytes), std::move(filename), std::move(metadata)));
  }
  template <class T>
  static std::shared_ptr<T> from_url_as(const std::string& url, std::optional<std::string> filename,
                                        std::optional<utils::AnyMap> metadata) {
    auto out = from_bytes_as<T>(download(url), name_or_url_name(filename, url), std::move(metadata));
    out->url = url;
    return out;
  }
  static std::string decode_base64(std::string_view text);
  static std::string encode_base64(std::string_view bytes);
  static std::string_view data_url_payload(std::string_view data_url);
  // Refuses what is_valid_url refuses and the allow-list does not name (ZavodizodValueError), then
  // GETs the URL.
  static std::string download(const std::string& url);
  static std::string read_file(const std::string& path);
  static std::optional<std::string> name_or_parsed(const std::optional<std::string>& filename, std::string_view source);
  static std::optional<std::string> name_or_url_name(const std::optional<std::string>& filename, std::string_view url);
  // The MIME table's preferred extension with its leading ".", or none.
  static std::optional<std::string> guess_extension(std::string_view mime_type);

 protected:
  // "Name(data='...', ...)" pieces shared by the derived text forms.
  std::string metadata_repr() const;
};

}  // namespace qorv_zavodizod::schema::attachment
