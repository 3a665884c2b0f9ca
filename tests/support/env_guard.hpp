// Sets or unsets environment variables for a scope and restores their previous values.
//
//   qorv_test::EnvGuard env("OPENAI_API_KEY", std::nullopt);  // unset until `env` ends
//   env.set("OPENAI_API_KEY", "sk-env");
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qorv_test {

class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  // A null value unsets the variable.
  EnvGuard(const std::string& name, const char* value) { set(name, value); }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // None unsets the variable. The value before the guard's first change comes back at its end.
  void set(const std::string& name, std::optional<std::string> value) {
    bool seen = false;
    for (const auto& [saved_name, saved_value] : saved_) seen = seen || saved_name == name;
    if (!seen) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    apply(name, value);
  }
  void set(const std::string& name, const char* value) {
    set(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace qorv_test
