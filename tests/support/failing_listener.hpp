// Loopback peers that fail at the transport: a port where nothing listens (connections refused),
// and a listener that resets each connection or accepts it and never answers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qorv_test {

// "http://127.0.0.1:<port><path>" on a loopback port where nothing listens.
std::string refused_url(std::string_view path = {});

class FailingListener {
 public:
  enum class Mode {
    // Resets the connection (TCP RST) once the first bytes of a request arrive.
    reset,
    // Accepts, reads and never answers, until the client leaves.
    silent,
  };

  explicit FailingListener(Mode mode);
  ~FailingListener();
  FailingListener(const FailingListener&) = delete;
  FailingListener& operator=(const FailingListener&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path = {}) const;
  // "127.0.0.1:<port>".
  std::string host_port() const;
  // Connections accepted so far.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qorv_test
