// Content-policy package entry: the policy record, its constraints and their enumerations.
#pragma once

#include "qorv_zavodizod/schema/content_policy/audio_constraint.hpp"
#include "qorv_zavodizod/schema/content_policy/constraint.hpp"
#include "qorv_zavodizod/schema/content_policy/image_constraint.hpp"
#include "qorv_zavodizod/schema/content_policy/content_policy.hpp"
#include "qorv_zavodizod/schema/content_policy/text_constraint.hpp"

namespace qorv_zavodizod::schema {
using content_policy::AudioConstraint;
using content_policy::AudioUnit;
using content_policy::ContentPolicy;
using content_policy::ImageConstraint;
using content_policy::ImageUnit;
using content_policy::OnViolation;
using content_policy::TextConstraint;
using content_policy::TextUnit;
}  // namespace qorv_zavodizod::schema
