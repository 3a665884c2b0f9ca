// Reads a constraint's "transform_func" field: none, or an object leaf holding the constraint's TransformFunc.
#pragma once

#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema::content_policy::detail {

template <class Fn>
void read_transform_func(utils::RecordReader& r, Fn& out) {
  const utils::Value* f = r.raw("transform_func");
  if (f == nullptr || f->is_null()) return;
  if (auto fn = f->get_object<Fn>()) {
    out = *fn;
  } else {
    r.add_error("transform_func", "Input should be callable");
  }
}

}  // namespace qorv_zavodizod::schema::content_policy::detail
