#pragma once

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace ondrel::denoising {

namespace py = pybind11;

// Blocked-attention mask for n_match matching queries followed by `groups`
// runs of dn_per_group DN queries: True where the two queries' groups differ.
at::Tensor dn_attn_mask(int64_t n_match, int64_t groups, int64_t dn_per_group, at::Device device);

void bind_attn_mask(py::module_& m);

}  // namespace ondrel::denoising
