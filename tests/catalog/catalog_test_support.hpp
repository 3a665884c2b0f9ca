// Helpers shared by the catalog tests.
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace catalog_test {

inline std::string data_path(const std::string& name) {
  return std::string(QORV_SOURCE_DIR) + "/tests/catalog/data/" + name;
}

// The message of the error of type E that `f` throws; fails the test for any other outcome.
template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return "";
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

// A file with the given contents under the test temp directory, removed at scope end.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& contents)
      : path_(std::filesystem::temp_directory_path() / ("qorv_catalog_" + name)) {
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace catalog_test
