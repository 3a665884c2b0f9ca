// Binary event-stream decoder: any split of the input gives the messages of the whole input and the
// same refusal after them; every decoded message encodes back to the bytes it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_clients/aws/event_stream.hpp"

namespace {

namespace aws = qorv_zavodizod::provider_clients::aws;

struct Outcome {
  std::vector<std::string> messages;  // re-encoded
  bool refused = false;
};

Outcome decode(std::string_view bytes, std::size_t step) {
  aws::EventStreamDecoder decoder(4096);
  Outcome out;
  try {
    for (std::size_t pos = 0; pos < bytes.size(); pos += step) {
      decoder.feed(bytes.substr(pos, step));
      while (auto m = decoder.next()) out.messages.push_back(aws::encode_event_message(*m));
    }
  } catch (const qorv_core::net::ProtocolError&) {
    out.refused = true;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = decode(bytes, bytes.size() + 1);
  const Outcome split = decode(bytes, step);
  if (whole.refused != split.refused || whole.messages != split.messages) std::abort();
  std::size_t offset = 0;
  for (const auto& m : whole.messages) {
    if (bytes.substr(offset, m.size()) != m) std::abort();
    offset += m.size();
  }
  return 0;
}
