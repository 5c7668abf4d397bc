#pragma once
// Transitional name: def_method now replaces inherited attributes itself.

#include "common/classes.h"

namespace ondrel {

template <typename Func, typename... Extra>
void def_override_method(const pybind11::object& cls, const char* name, Func&& f, const Extra&... extra) {
  def_method(cls, name, std::forward<Func>(f), extra...);
}

}  // namespace ondrel
