#include "qorv_core/call_context.hpp"

namespace qorv_core::detail {

namespace call_context {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace call_context

template <std::size_t N>
std::string TraceIdBytes<N>::to_hex() const {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * N);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

template <std::size_t N>
std::optional<TraceIdBytes<N>> TraceIdBytes<N>::from_hex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  TraceIdBytes id;
  for (std::size_t i = 0; i < N; ++i) {
    const int high = call_context::hex_value(hex[2 * i]);
    const int low = call_context::hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return id;
}

template struct TraceIdBytes<16>;
template struct TraceIdBytes<8>;

}  // namespace qorv_core::detail
