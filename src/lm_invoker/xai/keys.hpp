// The xAI key tables for the invoker's sources. They live in lm_invoker::schema::xai, which hides the
// library's schema package inside namespace lm_invoker: include this header last, and name the
// package through `zs` and the tables through the aliases below.
#pragma once

#include "qorv_zavodizod/lm_invoker/schema/xai.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace zs = ::qorv_zavodizod::schema;
namespace xk = ::qorv_zavodizod::lm_invoker::schema::xai;
using XKey = xk::Key;
using XInputType = xk::InputType;
using XSearchType = xk::SearchType;

}  // namespace qorv_zavodizod::lm_invoker
