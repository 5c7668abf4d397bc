/*
 * Sorts a model's trainable parameters into optimiser groups and counts parameter elements.
 * Grouping makes one pass over the named parameters to fill buckets keyed by origin and decay,
 * then a second over the buckets to attach learning rate and weight decay. A combination with no
 * parameters yields no group.
 */
#include "param_groups.h"

#include <string>

#include "common/convert.h"
#include "common/errors.h"

namespace ondrel::centernet_model {

namespace {

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool requires_grad(const py::handle& param) { return py_truth(param.attr("requires_grad")); }

}  // namespace

py::list param_groups(const py::object& self, const py::object& lr, const py::object& lr_backbone_mult,
                      const py::object& lr_offsets_mult, const py::object& weight_decay) {
  // Accepted for call compatibility; only its convertibility to a real number matters.
  double ignored = PyFloat_AsDouble(lr_offsets_mult.ptr());
  // -1.0 is also a legitimate result, so only a pending Python error marks a failed conversion.
  throw_if_error(ignored == -1.0 && PyErr_Occurred());

  py::dict buckets;  // (kind, decay) -> [params], in first-insertion order
  for (py::handle item : self.attr("named_parameters")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object param = pair[1];
    if (!requires_grad(param)) continue;
    std::string name = py_str(pair[0]).cast<std::string>();
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    const char* kind = name.rfind("backbone.", 0) == 0 ? "backbone" : "main";
    // One-dimensional tensors such as normalisation scales are exempt along with biases; a 4-D
    // "backbone.x.weight" lands in ("backbone", True).
    bool no_decay = param.attr("dim")().cast<int64_t>() <= 1 || ends_with(name, ".bias");
    py::tuple key = py::make_tuple(kind, !no_decay);
    PyObject* found = PyDict_GetItemWithError(buckets.ptr(), key.ptr());  // borrowed
    // A null result means either a missing key or a failed lookup; only the latter leaves an error
    // set.
    throw_if_error(found == nullptr && PyErr_Occurred());
    py::list bucket = found ? py::reinterpret_borrow<py::list>(found) : py::list();
    // The dict holds a reference to this same list, so the append below is seen through it.
    if (found == nullptr) buckets[key] = bucket;
    bucket.append(param);
  }

  py::dict mults;
  mults["backbone"] = py_float(lr_backbone_mult);
  mults["main"] = py::float_(1.0);

  py::list groups;
  for (auto item : buckets) {
    py::tuple key = py::reinterpret_borrow<py::tuple>(item.first);
    std::string kind = key[0].cast<std::string>();
    bool decay = key[1].cast<bool>();
    py::float_ mult = mults[key[0]];
    py::dict group;
    group["name"] = py::str(kind + (decay ? "_decay" : "_no_decay"));
    group["params"] = item.second;
    // With lr 0.001 and a backbone multiplier of 0.1, the backbone groups get 0.0001 and the main
    // groups 0.001.
    group["lr"] = py::float_(to_double(lr) * mult.cast<double>());
    group["lr_mult"] = mult;
    group["weight_decay"] = decay ? py_float(weight_decay) : py::float_(0.0);
    groups.append(group);
  }
  return groups;
}

py::object num_params(const py::object& self, const py::object& trainable_only) {
  py::object total = py::int_(0);
  for (py::handle param : self.attr("parameters")()) {
    if (requires_grad(param) || !py_truth(trainable_only)) total = total + param.attr("numel")();
  }
  // The sum is kept as a Python integer, so it cannot overflow.
  return total;
}

}  // namespace ondrel::centernet_model
