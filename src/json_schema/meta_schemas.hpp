// The draft 2020-12 meta-schema and its vocabulary meta-schemas, by URI.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

namespace qorv_zavodizod::json_schema {

const std::map<std::string, std::shared_ptr<const boost::json::value>, std::less<>>& meta_schemas();

}  // namespace qorv_zavodizod::json_schema
