// The Bedrock key tables for the invoker's sources. They live in lm_invoker::schema::bedrock,
// which hides the library's schema package inside namespace lm_invoker: include this header last,
// and name the package through `zs` and the tables through the aliases below.
#pragma once

#include "qorv_zavodizod/lm_invoker/schema/bedrock.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace zs = ::qorv_zavodizod::schema;
namespace bk = ::qorv_zavodizod::lm_invoker::schema::bedrock;
using BKey = bk::Key;
using BInputType = bk::InputType;
using BOutputType = bk::OutputType;

}  // namespace qorv_zavodizod::lm_invoker
