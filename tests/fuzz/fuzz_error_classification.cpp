// Classification of arbitrary provider failures: the first byte picks the provider, the rest is
// split into message text and a JSON body. Every input must give a coded invoker error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "qorv_zavodizod/exceptions/error_extractor.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"

namespace ex = qorv_zavodizod::exceptions;
using qorv_zavodizod::schema::ModelProvider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto members = ModelProvider::members();
  ModelProvider provider = members[data[0] % members.size()];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t split = rest.find('\x01');
  std::string message(rest.substr(0, split));
  ex::RawProviderError raw("openai.BadRequestError", message);
  raw.status_code = static_cast<std::int64_t>(data[1]) + 350;
  raw.status = raw.status_code;
  raw.code = boost::json::string(message.substr(0, 32));
  raw.grpc_code = data[1] % 20;
  if (split != std::string_view::npos) {
    boost::json::error_code ec;
    auto body = boost::json::parse(rest.substr(split + 1), ec);
    if (!ec) {
      raw.body = body;
      raw.aws_response = body;
    }
  }
  raw.response = ex::RawResponse{raw.status_code, {{"retry-after", message.substr(0, 8)}}};
  auto resolved = ex::get_error_extractor(provider)()->resolve(std::make_exception_ptr(raw), "FuzzInvoker");
  try {
    std::rethrow_exception(resolved);
  } catch (const ex::BaseInvokerError&) {
    return 0;
  } catch (...) {
  }
  std::abort();
}
