/*
 * Turns a caught exception of whatever type into one uniform description: a type name, a message
 * and, where known, a code, status, body and response. The exception is rethrown and sorted by a
 * chain of handlers, and transport failures receive httpx-style names. Where the exception type
 * alone does not tell the phase of a transport failure, the message text decides. The original
 * exception pointer is kept beside the description. The strategies' extractors then read their
 * keys from this view.
 */
#include "qorv_zavodizod/exceptions/raw_error.hpp"

#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "provider_clients/api_errors.hpp"
#include "qorv_core/json_parse.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/frames.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::exceptions {

namespace json = boost::json;
namespace net = qorv_core::net;

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Transport phase a core transport message names.
enum class Phase { Connect, Write, Read };

// The match is case-sensitive and the first hit wins, so a text with both "connecting to" and
// "sending" is a Connect failure. Text that fits nothing falls to Read. Changing the wording of
// the transport messages can change the reported type.
Phase phase_of(std::string_view message) {
  if (contains(message, "connecting to") || contains(message, "Could not connect") ||
      contains(message, "Could not resolve") || contains(message, "TLS"))
    return Phase::Connect;
  if (contains(message, "sending") || contains(message, "Sending")) return Phase::Write;
  return Phase::Read;
}

std::string cxx_type_name(const std::type_info& type) {
  std::string name = qorv_core::demangled_type_name(type);
  // Each "::" shrinks to one character, so the search resumes right after the new dot. "a::b::C"
  // becomes "a.b.C".
  for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) name.replace(at, 2, ".");
  return name;
}

// A failed conversion only empties this field. It is called from inside a handler, where an
// exception would leave describe_raw_error and lose the whole description.
std::optional<json::value> to_json(const utils::Value& value) {
  try {
    return value.to_json();
  } catch (...) {
    return std::nullopt;
  }
}

RawProviderError describe_system_error(const boost::system::system_error& e) {
  namespace ae = boost::asio::error;
  const auto& ec = e.code();
  std::string type;
  // The error codes are grouped by the stage they point to. Codes outside these groups keep the
  // exception's own type name, so they are not mistaken for a known transport failure.
  if (ec == ae::connection_refused || ec == ae::host_unreachable || ec == ae::network_unreachable ||
      ec == ae::host_not_found || ec == ae::host_not_found_try_again)
    type = "httpx.ConnectError";
  else if (ec == ae::timed_out)
    type = "httpx.ReadTimeout";
  else if (ec == ae::broken_pipe)
    type = "httpx.WriteError";
  else if (ec == ae::eof || ec == ae::connection_reset || ec == ae::connection_aborted)
    type = "httpx.ReadError";
  else
    type = cxx_type_name(typeid(e));
  return RawProviderError(std::move(type), e.what());
}

}  // namespace

RawError describe_raw_error(std::exception_ptr error) {
  RawError out{RawProviderError("", ""), error};
  // A null pointer cannot be rethrown, so it is answered with an empty type and message.
  if (!error) return out;
  try {
    // Handlers are tried from top to bottom and the first fit wins, so a derived type must stay
    // above its base. In particular, std::exception has to follow boost::system::system_error,
    // which derives from it.
    std::rethrow_exception(error);
  } catch (const RawProviderError& e) {
    out.view = e;
  } catch (const net::HttpStatusError& e) {
    RawProviderError v("httpx.HTTPStatusError", e.what());
    RawResponse response{json::value(e.status()), {}};
    for (const auto& [name, value] : e.headers()) response.headers.emplace_back(name, value);
    v.response = std::move(response);
    json::error_code ec;
    // The parser gets a size limit for the body. If parsing fails, only the body is left out,
    // while the status, headers and message are still reported.
    json::value body = qorv_core::parse_json_within(e.body(), provider_clients::MAX_ERROR_DOCUMENT_BYTES, ec);
    if (!ec) v.body = std::move(body);
    out.view = std::move(v);
  } catch (const net::TransportTimeoutError& e) {
    switch (phase_of(e.what())) {
      case Phase::Connect: out.view = RawProviderError("httpx.ConnectTimeout", e.what()); break;
      case Phase::Write: out.view = RawProviderError("httpx.WriteTimeout", e.what()); break;
      case Phase::Read: out.view = RawProviderError("httpx.ReadTimeout", e.what()); break;
    }
  } catch (const net::ResponseTooLargeError& e) {
    out.view = RawProviderError(std::string(RESPONSE_TOO_LARGE_KIND), e.what());
  } catch (const net::FrameLimitError& e) {
    // Not a connection failure: the peer sent a frame past the stream's limits, and would again.
    out.view = RawProviderError("qorv_core.net.FrameLimitError", e.what());
  } catch (const net::StreamDataError& e) {
    // The connection is sound: the provider sent data that cannot be read.
    out.view = RawProviderError(std::string(STREAM_DATA_ERROR_KIND), e.what());
  } catch (const net::ProtocolError& e) {
    out.view = RawProviderError("httpx.RemoteProtocolError", e.what());
  } catch (const net::StreamCutError& e) {
    out.view = RawProviderError("httpx.RemoteProtocolError", e.what());
  } catch (const net::ProxyError& e) {
    out.view = RawProviderError("httpx.ProxyError", e.what());
  } catch (const net::ConnectionError& e) {
    std::string_view text = e.what();
    // This has to be tested before the phase. "Server disconnected without sending a response"
    // contains "sending", so phase_of would call it a Write failure.
    if (contains(text, "without sending a response"))
      out.view = RawProviderError("httpx.RemoteProtocolError", e.what());
    else
      switch (phase_of(text)) {
        case Phase::Connect: out.view = RawProviderError("httpx.ConnectError", e.what()); break;
        case Phase::Write: out.view = RawProviderError("httpx.WriteError", e.what()); break;
        case Phase::Read: out.view = RawProviderError("httpx.ReadError", e.what()); break;
      }
  } catch (const utils::OpenAIEmbeddedError& e) {
    // The code, status and body are copied into the view because the OpenAI strategy takes its
    // detail and status from those fields.
    RawProviderError v(cxx_type_name(typeid(e)), e.what());
    v.code = to_json(e.code);
    if (e.status_code) v.status_code = json::value(*e.status_code);
    v.body = to_json(e.body);
    out.view = std::move(v);
  } catch (const boost::system::system_error& e) {
    out.view = describe_system_error(e);
  } catch (const std::exception& e) {
    out.view = RawProviderError(cxx_type_name(typeid(e)), e.what());
  } catch (...) {
    // Something thrown that is not a std::exception offers no message to read.
    out.view = RawProviderError("unknown", "");
  }
  return out;
}

}  // namespace qorv_zavodizod::exceptions
