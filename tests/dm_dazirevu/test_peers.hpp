// Test access to the wire steps of the DaziRevu-based decision invokers.
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/dm_invoker/openrouter_dm_invoker.hpp"

namespace qorv_zavodizod::dm_invoker {

struct DaziRevuDMInvokerTestPeer {
  static boost::json::value content(const utils::Value& value) { return DaziRevuDMInvoker::_format_content(value).to_json(); }
  static boost::json::value state(const DaziRevuDMInvoker& invoker, const utils::Value& state) {
    return invoker._format_state(state).to_json();
  }
  static utils::AnyMap request_kwargs(const DaziRevuDMInvoker& invoker, const std::optional<utils::AnyMap>& options,
                                      bool has_attachments) {
    return invoker._build_request_kwargs(options, has_attachments);
  }
  static zs::DMOutput output(const DaziRevuDMInvoker& invoker, const boost::json::value& response) {
    return invoker._process_output(response);
  }
  static utils::AnyMap metadata(const DaziRevuDMInvoker& invoker, const boost::json::value& response) {
    return invoker._process_metadata(response);
  }
};

}  // namespace qorv_zavodizod::dm_invoker
