#include "base_init.h"

namespace ondrel {

void init_base(const py::handle& cls, const py::handle& self) {
  py::handle super_type(reinterpret_cast<PyObject*>(&PySuper_Type));
  super_type(cls, self).attr("__init__")();
}

}  // namespace ondrel
