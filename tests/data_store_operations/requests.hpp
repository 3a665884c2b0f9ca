// Shared pieces of the data-store and file namespace tests.
#pragma once

#include <string>
#include <vector>

#include "support/fake_server.hpp"

namespace data_store_test {

// "METHOD target" of every request the server received, in order.
inline std::vector<std::string> targets(const qorv_test::FakeServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// The namespace of `invoker` as its class, polling without pauses.
template <class Namespace, class Invoker>
Namespace& fast_stores(Invoker& invoker) {
  auto& ns = static_cast<Namespace&>(invoker.data_store());
  ns.status_check_interval = 0.001;
  return ns;
}

}  // namespace data_store_test
