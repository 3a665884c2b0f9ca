// The Anthropic key tables for the invoker's sources. They live in lm_invoker::schema::anthropic,
// which hides the library's schema package inside namespace lm_invoker: include this header last,
// and name the package through `zs` and the tables through the aliases below.
#pragma once

#include "qorv_zavodizod/lm_invoker/schema/anthropic.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace zs = ::qorv_zavodizod::schema;
namespace ak = ::qorv_zavodizod::lm_invoker::schema::anthropic;
using AKey = ak::Key;
using AInputType = ak::InputType;
using AOutputType = ak::OutputType;

}  // namespace qorv_zavodizod::lm_invoker
