// Shared pieces of the batch namespace tests.
#pragma once

#include <string_view>
#include <vector>

#include "support/fake_server.hpp"

namespace batch_kit {

// The requests the server received for one path, in order.
inline std::vector<qorv_test::RecordedRequest> requests_to(const qorv_test::FakeServer& server, std::string_view path) {
  std::vector<qorv_test::RecordedRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace batch_kit
