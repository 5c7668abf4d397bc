/*
 * Builds the square boolean mask that keeps denoising groups from attending to each other or to
 * the matching queries. The Python entry point checks that the counts agree and converts them, and
 * the tensor work then runs without the interpreter lock.
 */
#include "attn_mask.h"

#include <torch/extension.h>

#include "common/convert.h"
#include "common/callables.h"
#include "common/errors.h"
#include "common/owned.h"
#include "common/without_gil.h"

namespace ondrel::denoising {

at::Tensor dn_attn_mask(int64_t n_match, int64_t groups, int64_t dn_per_group, at::Device device) {
  const auto opts = at::TensorOptions().dtype(at::kLong).device(device);
  // For n_match=2, groups=2, dn_per_group=2 the ids are [-1, -1, 0, 0, 1, 1]; -1 cannot collide
  // with a group number, so matching queries form a group of their own.
  auto gid = at::cat({at::full({n_match}, -1, opts), at::arange(groups, opts).repeat_interleave(dn_per_group)});
  // Broadcasting a column against a row compares all pairs; in that example row 0 blocks columns 2
  // to 5.
  return gid.unsqueeze(1) != gid.unsqueeze(0);
}

namespace {

// operator.index(value): integers and integer-like objects only.
int64_t to_count(const py::object& value) {
  return to_int64(owned(PyNumber_Index(value.ptr())));
}

py::object build_dn_attn_mask(const py::object& n_match, const py::object& n_dn, const py::object& groups,
                              const py::object& dn_per_group, const py::object& device) {
  // Multiplied as Python objects, so large integers compare exactly; n_dn serves only this check.
  py::object product = owned(PyNumber_Multiply(groups.ptr(), dn_per_group.ptr()));
  if (!py_equal(product, n_dn)) {
    raise_value_error("groups * dn_per_group = " + to_text(product) + " != n_dn = " + to_text(n_dn));
  }
  const auto where = py::module_::import("torch").attr("device")(device).cast<at::Device>();
  const int64_t matching = to_count(n_match), group_count = to_count(groups), per_group = to_count(dn_per_group);
  return py::cast(without_gil([&] { return dn_attn_mask(matching, group_count, per_group, where); }));
}

}  // namespace

void bind_attn_mask(py::module_& m) {
  def_function(m, "build_dn_attn_mask", &build_dn_attn_mask,
               {Param("n_match"), Param("n_dn"), Param("groups"), Param("dn_per_group"), Param("device", "cpu")},
               "build_dn_attn_mask(n_match: int, n_dn: int, groups: int, dn_per_group: int, device='cpu') -> Tensor\n\n"
               "Self-attention mask for matching queries followed by DN groups: True (blocked)\n"
               "wherever the two queries belong to different groups.");
}

}  // namespace ondrel::denoising
