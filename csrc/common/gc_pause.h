#pragma once
// Holds the cyclic garbage collector off while a large tree of new containers
// is built (none of them can form a cycle), and restores its state after.

#include <pybind11/pybind11.h>

namespace ondrel {

class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace ondrel
