// Protocol JSON to protobuf messages by reflection, for the shapes requests take: message, string,
// bool, number and enumeration fields, repeated or not. Anything else (bytes, maps, well-known types,
// nulls, numbers as text, a value of another kind, an unknown field, two members of one oneof)
// is left to protobuf's own JSON parser, whose result the fast path matches wherever it answers.
#pragma once

#include <boost/json/object.hpp>
#include <google/protobuf/message.h>

namespace qorv_zavodizod::provider_clients::xai {

// Fills the empty `message` from `object`; false (with `message` left partly filled) when the
// object holds anything outside those shapes.
bool fill_from_json(const boost::json::object& object, ::google::protobuf::Message& message);

}  // namespace qorv_zavodizod::provider_clients::xai
