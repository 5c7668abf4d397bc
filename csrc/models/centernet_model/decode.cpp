/*
 * Gives the model class its Python-facing decode step. Arguments and instance attributes are
 * turned into plain integers and the channel counts checked first, because the tensor work then
 * runs in decode_maps without the interpreter lock. The two resulting tensors go back to Python in
 * a dict.
 */
#include "decode.h"

#include <torch/extension.h>

#include <string>

#include "common/callables.h"
#include "common/checked_size.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/without_gil.h"
#include "decode_kernel.h"
#include "namespace.h"

namespace ondrel::centernet_model {

namespace {

// The interpreter's error for `B, K, Hc, Wc = shape` with another length.
void check_four_dims(const at::Tensor& t) {
  check_unpack_count(t.dim(), 4);
}

py::dict decode(const py::object& self, const at::Tensor& center_logits, const at::Tensor& offsets,
                const at::Tensor& subpixel, const py::object& num_instances) {
  // The guard lasts until return, so it covers the kernel call as well.
  at::NoGradGuard no_grad;
  // None falls back to the instance's attribute, read at call time, so a changed setting applies
  // to the next call.
  const int64_t n = to_int64(num_instances.is_none() ? py::object(self.attr("num_instances")) : num_instances);
  check_four_dims(center_logits);
  const int64_t p = to_int64(self.attr("p_max"));
  const int64_t offset_channels = offsets.size(1);
  const wide_int expected = wide_mul(2, p);  // exact: a channel count beyond int64 matches none
  // With p_max = 20, offsets needs 40 channels: an x and a y for each vertex slot.
  if (offset_channels != expected || subpixel.size(1) != 2) {
    raise_value_error("offsets must have " + wide_text(expected) + " channels and subpixel 2, got " +
                      std::to_string(offset_channels) + " / " + std::to_string(subpixel.size(1)));
  }
  auto [logits, points] =
      without_gil([&] { return decode_maps(center_logits, offsets, subpixel, n, p, kNegLogit); });
  py::dict out;
  out["pred_logits"] = logits;
  out["pred_points"] = points;
  return out;
}

}  // namespace

void def_decode(const py::object& cls) {
  def_method(cls, "decode", &decode,
             {Param("center_logits"), Param("offsets"), Param("subpixel"), Param("num_instances", py::none())},
             "Top-scoring 3x3 peaks of the centre map as pred_logits (B, N, K) and "
             "pred_points (B, N, P, 2), without gradient.");
}

}  // namespace ondrel::centernet_model
