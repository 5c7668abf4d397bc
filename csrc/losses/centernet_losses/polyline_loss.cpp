/*
 * Holds the tensor steps that forward strings together: selecting instances, checking labels,
 * padding slots, reading maps at centres, and reducing the components before their finiteness
 * test.
 */
#include "polyline_loss.h"

namespace ondrel::centernet_losses {

using at::indexing::Slice;

Instances real_instances(const at::Tensor& inst) {
  at::Tensor nz = at::nonzero(inst);
  Instances out;
  out.bidx = nz.select(1, 0);
  out.gidx = nz.select(1, 1);
  out.count = nz.size(0);
  return out;
}

// Needs at least one label, and int64 labels because the bounds are read through an int64 pointer.
bool labels_out_of_range(const at::Tensor& labels, int64_t k) {
  // smallest and largest label, read back together
  auto [low, high] = at::aminmax(labels);
  at::Tensor bounds = at::stack({low, high}).cpu();
  return bounds.data_ptr<int64_t>()[0] < 1 || bounds.data_ptr<int64_t>()[1] > k;
}

// Rebinds both references to new tensors. With p = 20 and 16 slots, four are added; with 20 or
// more nothing changes.
void pad_slots(at::Tensor& pts, at::Tensor& valid, int64_t p) {
  const int64_t m = pts.size(0);
  const int64_t pad = p - pts.size(1);
  if (pad <= 0) return;
  if (m > 0) {
    pts = at::cat({pts, pts.index({Slice(), Slice(-1)}).expand({m, pad, pts.size(2)})}, 1);
  } else {
    pts = at::empty({0, p, 2}, pts.options().dtype(at::kFloat));
  }
  valid = at::cat({valid, at::zeros({m, pad}, valid.options().dtype(at::kBool))}, 1);
}

at::Tensor read_at_centres(const at::Tensor& map, const at::Tensor& bidx, const at::Tensor& cj,
                           const at::Tensor& ci) {
  // A slice between index tensors puts their shared axis first, giving (M, C).
  return map.index({bidx, Slice(), cj, ci});
}

at::Tensor offsets_component(const at::Tensor& l1_fwd, const at::Tensor& l1_rev, const at::Tensor& valid) {
  return at::minimum(l1_fwd, l1_rev).sum() / valid.sum().to(at::kFloat).clamp_min(1.0);
}

at::Tensor subpixel_component(const at::Tensor& pred_sub, const at::Tensor& target, int64_t m) {
  // The caller must ensure m > 0.
  return (pred_sub - target).abs().sum() / static_cast<double>(m);
}

// A NaN or infinity in the map yields NaN here, so non_finite still reports it.
at::Tensor zero_of(const at::Tensor& map) { return map.sum() * 0.0; }

std::vector<bool> non_finite(const std::array<at::Tensor, 3>& components) {
  // one test and one read-back for the three; names only when one fails
  at::Tensor finite =
      at::stack({components[0].detach(), components[1].detach(), components[2].detach()}).isfinite().cpu();
  const bool* flags = finite.data_ptr<bool>();
  if (flags[0] && flags[1] && flags[2]) return {};
  return {!flags[0], !flags[1], !flags[2]};
}

}  // namespace ondrel::centernet_losses
