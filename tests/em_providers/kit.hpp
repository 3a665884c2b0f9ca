// Helpers shared by the embedding provider tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/em_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support/run_task.hpp"

namespace em_providers_kit {

namespace em = qorv_zavodizod::em_invoker;
namespace zschema = qorv_zavodizod::schema;

// Runs the batch call to its end and returns the vectors in input order. The lambda borrows both
// arguments by reference and moves `content` out, so it is good for a single run.
inline std::vector<em::Vector> embed(em::BaseEMInvoker& invoker, std::vector<em::EMContent> content,
                                     std::optional<boost::json::object> hp = std::nullopt) {
  return qorv_test::run_task([&] { return invoker.invoke(std::move(content), hp); });
}

// The extension is whatever follows the slash: "image/png" gives "f.png", "audio/mpeg" gives
// "f.mpeg". Without a slash, npos + 1 wraps to 0 and the whole string is used.
inline zschema::AttachmentPtr file(std::string mime_type, std::string data = "bytes") {
  const std::string ext = mime_type.substr(mime_type.find('/') + 1);
  return zschema::Attachment::create(
      {.data = std::move(data), .filename = "f." + ext, .mime_type = mime_type, .extension = ext});
}

// Leaves the data field unset. The name "remote" has no extension, so the media kind has to come
// from the MIME type.
inline zschema::AttachmentPtr url_file(std::string url, std::string mime_type) {
  zschema::Attachment::Fields fields;
  fields.url = std::move(url);
  fields.mime_type = std::move(mime_type);
  fields.filename = "remote";
  return std::make_shared<zschema::attachment::URLAttachment>(std::move(fields));
}

inline em::EMContent tuple(std::vector<em::EMContentPart> parts) { return parts; }

// No retry and a generous attempt timeout, so a hung request shows up as a timeout error.
inline qorv_core::RetryConfig no_retry() {
  qorv_core::RetryConfig config;
  // One attempt per call keeps the request counts checked by the tests exact.
  config.max_retries = 0;
  config.timeout = 10.0;
  return config;
}

}  // namespace em_providers_kit
