/*
 * Fills the module namespace with its imports, the config key tables, the numeric constants and
 * the export list. apply_model_section later reads DEFAULTS and both key tables by name, so they
 * must be bound before a model is constructed.
 */
#include "constants.h"

#include "namespace.h"

namespace ondrel::centernet_model {

void bind_constants(py::module_& m) {
  // The module's imports; a missing one makes the import fail.
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("init") = py::module_::import("torch.nn.init");
  m.attr("np") = py::module_::import("numpy");
  import_names(m, "ondrel_quilor.config", {"DEFAULTS"});
  import_names(m, "ondrel_quilor.labelspace", {"LabelSpace"});
  import_names(m, "ondrel_quilor.models.backbone", {"ImageNormalizer", "TimmBackbone"});
  import_names(m, "ondrel_quilor.models.neck", {"LightFPN"});

  // A key added here becomes mandatory in the model section, unless apply_model_section exempts it
  // as it does name and heatmap_sigma.
  m.attr("BASELINE_KEYS") =
      py::make_tuple("name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn",
                     "frozen_stages", "d_model", "num_instances", "p_max", "heatmap_sigma");
  // Keys listed here are accepted only at their default values.
  m.attr("DETR_ONLY_KEYS") =
      py::make_tuple("nhead", "dim_feedforward", "dropout", "num_levels", "coarse_self_attn_layers",
                     "decoder_layers", "cross_attn", "deformable_points", "iterative_refine", "aux_heatmap",
                     "denoising");
  m.attr("CENTER_PRIOR_BIAS") = py::float_(kCenterPriorBias);
  m.attr("NEG_LOGIT") = py::float_(kNegLogit);

  py::list all;
  // Each name must exist on the module by the time of a star import, which otherwise raises
  // AttributeError.
  for (const char* name : {"BASELINE_KEYS", "CENTER_PRIOR_BIAS", "DETR_ONLY_KEYS", "NEG_LOGIT", "QuilorCenterNet"})
    all.append(py::str(name));
  m.attr("__all__") = all;
}

}  // namespace ondrel::centernet_model
