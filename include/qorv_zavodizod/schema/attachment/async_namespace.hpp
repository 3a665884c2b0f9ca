// Non-blocking twins of the attachment loaders, reached through Attachment::aio() and
// URLAttachment::aio(). Each namespace is bound to the record class T it builds.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::attachment {

namespace detail {
// As Attachment::download, without blocking. Each call owns its client.
qorv_core::Task<std::string> async_download(std::string url);
// Reads the whole file on the worker pool.
qorv_core::Task<std::string> async_read_file(std::string path);
// Throws ZavodizodValueError "Invalid or unsafe URL: ..." when is_valid_url refuses the URL and
// QORV_ATTACHMENT_ALLOW_HOSTS does not name its host.
void check_url(const std::string& url);
}  // namespace detail

template <class T>
class AttachmentAIO {
 public:
  // Downloads the URL and builds a T from the body; `url` keeps the address as passed.
  qorv_core::Task<std::shared_ptr<T>> from_url(std::string url, std::optional<std::string> filename = std::nullopt,
                                               std::optional<utils::AnyMap> metadata = std::nullopt) const {
    std::string body = co_await detail::async_download(url);
    auto name = T::name_or_url_name(filename, url);
    auto out = T::template from_bytes_as<T>(std::move(body), std::move(name), std::move(metadata));
    out->url = url;
    co_return out;
  }

  // Reads the file and builds a T from its content.
  qorv_core::Task<std::shared_ptr<T>> from_path(std::string path, std::optional<std::string> filename = std::nullopt,
                                                std::optional<utils::AnyMap> metadata = std::nullopt) const {
    std::string content = co_await detail::async_read_file(path);
    auto name = T::name_or_parsed(filename, path);
    co_return T::template from_bytes_as<T>(std::move(content), std::move(name), std::move(metadata));
  }
};

template <class T>
class URLAttachmentAIO : public AttachmentAIO<T> {
 public:
  // Checks the URL, finds the MIME type on a worker thread unless given, and builds the record
  // without further requests.
  qorv_core::Task<std::shared_ptr<T>> create(std::string url, std::optional<std::string> filename = std::nullopt,
                                             std::optional<std::string> mime_type = std::nullopt,
                                             std::optional<std::string> extension = std::nullopt,
                                             std::optional<utils::AnyMap> metadata = std::nullopt) const {
    detail::check_url(url);
    std::string resolved;
    if (mime_type && !mime_type->empty()) {
      resolved = *mime_type;
    } else {
      resolved = co_await qorv_core::asyncify([](std::string u) { return T::_detect_mime_type(u); })(url);
    }
    utils::AnyMap input;
    input.set("url", url);
    input.set("mime_type", resolved);
    input.set("filename", filename.value_or(""));
    input.set("metadata", metadata && !metadata->empty() ? *metadata : utils::AnyMap{});
    input.set("extension", extension.value_or(""));
    co_return T::model_validate(input);
  }
};

}  // namespace qorv_zavodizod::schema::attachment
