#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::lm_invoker::mixin {

qorv_core::Task<void> StreamingBufferMixin::_switch_buffer(std::string_view, schema::StreamBuffer&, schema::LMOutput&,
                                                           output_transformer::OutputTransformerChain&) {
  throw exceptions::ZavodizodNotImplementedError();
  co_return;
}

qorv_core::Task<void> StreamingBufferMixin::_flush_thinking_buffer(schema::StreamBuffer&, schema::LMOutput&,
                                                                   output_transformer::OutputTransformerChain&) {
  throw exceptions::ZavodizodNotImplementedError();
  co_return;
}

qorv_core::Task<void> StreamingBufferMixin::_flush_text_buffer(schema::StreamBuffer&, schema::LMOutput&,
                                                               output_transformer::OutputTransformerChain&) {
  throw exceptions::ZavodizodNotImplementedError();
  co_return;
}

void StreamingBufferMixin::_flush_tool_call_buffer(schema::StreamBuffer&, schema::LMOutput&) {
  throw exceptions::ZavodizodNotImplementedError();
}

}  // namespace qorv_zavodizod::lm_invoker::mixin
