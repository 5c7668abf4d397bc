#pragma once
// Tensor steps of the CenterNet polyline loss's forward pass.

#include <ATen/ATen.h>

#include <array>
#include <cstdint>
#include <vector>

namespace ondrel::centernet_losses {

struct Instances {
  at::Tensor bidx;    // (M,) int64 image index
  at::Tensor gidx;    // (M,) int64 slot index
  int64_t count = 0;  // M
};

// True entries of a (B, G) mask in row-major order.
Instances real_instances(const at::Tensor& inst);

// Labels outside 1..k among the real instances.
bool labels_out_of_range(const at::Tensor& labels, int64_t k);

// Pads (M, P_t, 2) slots up to p by repeating the last slot, marked invalid.
void pad_slots(at::Tensor& pts, at::Tensor& valid, int64_t p);

// map[bidx[m], :, cj[m], ci[m]]: one gather of all channels, (M, C).
at::Tensor read_at_centres(const at::Tensor& map, const at::Tensor& bidx, const at::Tensor& cj,
                           const at::Tensor& ci);

// The smaller vertex order per instance, summed, over the valid slot count floored at 1.
at::Tensor offsets_component(const at::Tensor& l1_fwd, const at::Tensor& l1_rev, const at::Tensor& valid);

// Summed absolute error over the M x 2 entries, divided by M.
at::Tensor subpixel_component(const at::Tensor& pred_sub, const at::Tensor& target, int64_t m);

// The map summed and multiplied by 0.0: a zero that keeps the map in the graph.
at::Tensor zero_of(const at::Tensor& map);

// One finiteness test of the three components; empty when all are finite.
std::vector<bool> non_finite(const std::array<at::Tensor, 3>& components);

}  // namespace ondrel::centernet_losses
