#pragma once
// Per-instance vertex losses on matched (m, P, 2) paths; float32 results.

#include <ATen/ATen.h>

namespace ondrel::vertex_losses {

// sum over valid slots of |dx| + |dy|: (m,)
at::Tensor masked_point_l1_per_instance(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid);

// consecutive valid slots whose ground-truth segment is longer than eps: bool (m, P - 1)
at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid, double eps);

// sum over usable segments of 1 - cos(pred segment, gt segment): (m,)
at::Tensor edge_direction_per_instance(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                                       double eps);

// slot (count of valid - 1, at least 0) of gt: (m, 1, 2)
at::Tensor last_valid_vertex(const at::Tensor& gt, const at::Tensor& valid);

// sum over padded slots of the L1 distance to the last valid vertex: (m,)
at::Tensor pad_slot_per_instance(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid);

}  // namespace ondrel::vertex_losses
