#include "layers.h"

#include "common/base_init.h"
#include "common/callables.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/owned.h"
#include "namespace.h"

namespace ondrel::centernet_model {

namespace {

// Group normalisation over `channels` with the largest group count that
// halving `groups` reaches and that divides `channels` (1 at worst).
py::object group_norm(py::object channels, py::object groups) {
  py::object g = py_int(groups);
  const py::int_ one(1), zero(0), two(2);
  while (g > one) {
    py::object rem = owned(PyNumber_Remainder(channels.ptr(), g.ptr()));
    if (py_equal(rem, zero)) break;
    g = owned(PyNumber_FloorDivide(g.ptr(), two.ptr()));
  }
  return global("_GroupNorm")(g, channels);
}

// Group normalisation that also takes input of another precision than its
// affine parameters (half or bfloat16 activations under mixed precision,
// which the library's own kernel refuses on the CPU): it normalises in the
// parameters' precision and returns the input's.
py::object group_norm_forward(py::object self, py::object x) {
  py::object base_forward = py::module_::import("torch.nn").attr("GroupNorm").attr("forward");
  py::object weight = self.attr("weight");
  py::object dtype = x.attr("dtype");
  if (weight.is_none() || py_equal(dtype, weight.attr("dtype"))) return base_forward(self, x);
  return base_forward(self, x.attr("to")(weight.attr("dtype"))).attr("to")(dtype);
}

void head_init(py::object self, py::object in_ch, py::object mid, py::object out_ch, py::object bias_init,
               py::object out_std) {
  py::module_ nn = py::module_::import("torch.nn");
  py::module_ init = py::module_::import("torch.nn.init");
  py::object conv = nn.attr("Conv2d")(in_ch, mid, 3, py::arg("stride") = 1, py::arg("padding") = 1,
                                      py::arg("bias") = false);
  py::object net = nn.attr("Sequential")(conv, global("_gn")(mid), nn.attr("ReLU")(py::arg("inplace") = true));
  py::setattr(self, "net", net);
  py::object out = nn.attr("Conv2d")(mid, out_ch, 1);
  py::setattr(self, "out", out);

  init.attr("kaiming_normal_")(conv.attr("weight"), py::arg("mode") = "fan_out", py::arg("nonlinearity") = "relu");
  if (out_std.is_none()) {
    init.attr("zeros_")(out.attr("weight"));
  } else {
    init.attr("normal_")(out.attr("weight"), py::arg("mean") = 0.0, py::arg("std") = out_std);
  }
  init.attr("constant_")(out.attr("bias"), bias_init);
}

// out(net(x)) in float32 whatever precision the layers computed in.
py::object head_forward(py::object self, py::object x) {
  py::object y = self.attr("out")(self.attr("net")(x));
  return y.attr("float")();
}

}  // namespace

void bind_layers(py::module_& m) {
  py::object norm = make_class(m, "_GroupNorm", py::make_tuple(py::module_::import("torch.nn").attr("GroupNorm")));
  def_method(norm, "forward", &group_norm_forward, {Param("x")});
  m.attr("_GroupNorm") = norm;

  def_function(m, "_gn", &group_norm, {Param("channels"), Param("groups", 32)},
               "Group normalisation over channels with the largest halving of groups that divides them.");

  py::object head = make_class(m, "_Head", py::make_tuple(nn_module_class()));
  def_method(head, "__init__", after_base_init(head, &head_init),
             {Param("in_ch"), Param("mid"), Param("out_ch"), Param("bias_init", 0.0), Param("out_std", py::none())});
  def_method(head, "forward", &head_forward, {Param("x")}, "out(net(x)) as float32.");
  m.attr("_Head") = head;
}

}  // namespace ondrel::centernet_model
