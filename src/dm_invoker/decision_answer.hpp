// Reading one decision answer given as a JSON object in the form of the public answer records.
#pragma once

#include <boost/json/value.hpp>

#include "qorv_zavodizod/schema/dm_output.hpp"

namespace qorv_zavodizod::dm_invoker::decision_answer {

// A noul, choice or score answer: "type" picks the record, the other members are validated into
// it strictly (score levels, given as object keys, must be whole numbers). A value that is not an
// object throws ZavodizodTypeError "The decisions answer is not an object. Retry the request.";
// another or no "type" throws ZavodizodValueError "The decisions answer has an unknown type. Retry
// the request." carrying the conversion failure.
qorv_zavodizod::schema::DMAnswer from_json(const boost::json::value& answer);

}  // namespace qorv_zavodizod::dm_invoker::decision_answer
