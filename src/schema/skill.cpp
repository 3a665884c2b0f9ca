#include "qorv_zavodizod/schema/skill.hpp"

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {

Skill Skill::model_validate(const utils::AnyMap& data) {
  namespace conv = utils::conv;
  utils::RecordReader r("Skill", data);
  Skill skill;
  r.field("id", skill.id, conv::string, utils::RecordReader::required);
  r.nullable("name", skill.name, conv::string);
  r.field("provider", skill.provider, conv::string, utils::RecordReader::required);
  r.field("skill_type", skill.skill_type, conv::string, utils::RecordReader::required);
  r.nullable("version", skill.version, conv::string);
  r.field("metadata", skill.metadata, conv::map);
  r.finish();
  return skill;
}

std::string Skill::repr() const {
  namespace pyrepr = qorv_core::pyrepr;
  auto opt = [](const std::optional<std::string>& s) { return s ? pyrepr::quote(*s) : std::string(pyrepr::kNone); };
  return "Skill(id=" + pyrepr::quote(id) + ", name=" + opt(name) + ", provider=" + pyrepr::quote(provider) +
         ", skill_type=" + pyrepr::quote(skill_type) + ", version=" + opt(version) + ", metadata=" + metadata.repr() +
         ")";
}

}  // namespace qorv_zavodizod::schema
