/*
 * Validates the model section of a config and copies its plain values onto the model object.
 * apply_model_section rejects unknown keys, then keys of the other model that were changed, then
 * missing ones, and only after that sets attributes. Each of these checks gathers its keys first,
 * so one error lists them all, sorted.
 */
#include "config_rules.h"

#include "common/callables.h"
#include "common/convert.h"
#include "common/errors.h"
#include "namespace.h"

namespace ondrel::centernet_model {

namespace {

// The printed form of the sorted list of keys.
std::string sorted_repr(const py::list& keys) { return repr_text(builtin("sorted")(keys)); }

}  // namespace

py::dict apply_model_section(const py::object& self, const py::object& labelspace, const py::object& cfg_model) {
  py::dict cfg = builtin("dict")(cfg_model);
  py::object defaults = global("DEFAULTS")[py::str("model")];
  py::object baseline = global("BASELINE_KEYS");
  py::object detr_only = global("DETR_ONLY_KEYS");

  py::list unknown;
  for (auto item : cfg) {
    py::handle key = item.first;
    if (!py_contains(baseline, key) && !py_contains(detr_only, key)) unknown.append(key);
  }
  if (!unknown.empty()) raise_value_error("unknown model config keys: " + sorted_repr(unknown));

  py::list overridden;
  // A key of the other model is tolerated while it equals its default, so a config filled from
  // DEFAULTS passes.
  for (py::handle key : detr_only) {
    if (!cfg.contains(key)) continue;
    if (!py_equal(cfg[key], defaults[key])) overridden.append(key);
  }
  if (!overridden.empty()) {
    raise_value_error("model.name='quilor_centernet' has no use for " + sorted_repr(overridden) +
                      "; these keys belong to quilor_detr only - leave them at their DEFAULTS values");
  }

  py::list missing;
  for (py::handle key : baseline) {
    std::string name = key.cast<std::string>();
    // Neither key is required: heatmap_sigma has a fallback below and name is not read here.
    if (name == "name" || name == "heatmap_sigma") continue;
    if (!cfg.contains(key)) missing.append(key);
  }
  if (!missing.empty()) raise_value_error("model config is missing keys: " + sorted_repr(missing));

  py::setattr(self, "labelspace", labelspace);
  py::setattr(self, "num_classes", py_int(labelspace.attr("num_classes")));
  py::setattr(self, "d_model", py_int(cfg["d_model"]));

  py::object p_value = cfg["p_max"];
  // None takes the labelspace's own value; anything else goes through the int conversion.
  py::object p_max = p_value.is_none() ? py::object(labelspace.attr("p_max")) : py_int(p_value);
  py::object ls_p_max = labelspace.attr("p_max");
  // This runs Python's own comparison, so large integers cannot overflow.
  if (p_max < ls_p_max) {
    raise_value_error("model.p_max=" + to_text(p_max) + " is smaller than the labelspace p_max=" +
                      to_text(ls_p_max));
  }
  py::setattr(self, "p_max", p_max);

  py::object num_instances = py_int(cfg["num_instances"]);
  py::setattr(self, "num_instances", num_instances);
  if (num_instances < py::int_(1)) raise_value_error("model.num_instances must be >= 1");

  // Only an absent key gives 2.0; a None stored under it still goes to the float conversion.
  py::object sigma = cfg.contains("heatmap_sigma") ? py::object(cfg["heatmap_sigma"]) : py::float_(2.0);
  py::setattr(self, "heatmap_sigma", py_float(sigma));
  py::setattr(self, "export_mode", py::bool_(false));
  return cfg;
}

}  // namespace ondrel::centernet_model
