// multipart/form-data request bodies.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qorv_core::net {

class MultipartForm {
 public:
  // A random boundary is chosen when none is given.
  explicit MultipartForm(std::string boundary = {});

  MultipartForm& add_field(std::string name, std::string value);
  MultipartForm& add_file(std::string name, std::string filename, std::string content_type, std::string data);

  const std::string& boundary() const noexcept { return boundary_; }
  // Value for the Content-Type header.
  std::string content_type() const;
  std::string encode() const;

 private:
  struct Part {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string data;
    bool file = false;
  };
  std::string boundary_;
  std::vector<Part> parts_;
};

}  // namespace qorv_core::net
