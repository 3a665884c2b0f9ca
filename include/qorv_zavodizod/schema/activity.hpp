// Something a model did on its own while it answered; open record with extra fields.
#pragma once

#include <string>
#include <string_view>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

class Activity {
 public:
  // `type` is plain text (not checked against ActivityType); extra fields keep their order.
  explicit Activity(std::string type = {}, utils::AnyMap extra = {});
  // "type" must be text when given; every other key becomes an extra field unchanged.
  static Activity model_validate(const utils::AnyMap& data);

  const std::string& type() const noexcept { return type_; }
  void set_type(std::string type) { type_ = std::move(type); }
  const utils::AnyMap& extra() const noexcept { return extra_; }
  // An extra field by name (null when absent); "type" reads the declared field.
  utils::Value get(std::string_view name) const;
  // Sets an extra field ("type" sets the declared field and must be text).
  void set(std::string name, utils::Value value);

  // "type" first, then the extra fields in their order.
  utils::AnyMap field_map() const;
  // Activity(type='mcp_call', server_name='files')
  std::string repr() const;
  std::string str() const;

  friend bool operator==(const Activity&, const Activity&) = default;

 private:
  std::string type_;
  utils::AnyMap extra_;
};

}  // namespace qorv_zavodizod::schema
