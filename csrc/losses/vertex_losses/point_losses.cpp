#include "point_losses.h"

namespace ondrel::vertex_losses {

namespace {

using at::indexing::Slice;

// slot j + 1 minus slot j along the slot axis
at::Tensor segment_vectors(const at::Tensor& path) {
  return path.index({Slice(), Slice(1)}) - path.index({Slice(), Slice(at::indexing::None, -1)});
}

at::Tensor segment_length(const at::Tensor& vectors) {
  return at::linalg_vector_norm(vectors, 2, {-1}, false, c10::nullopt);
}

// x term plus y term per slot; adding the two columns beats a reduction over an axis of 2
at::Tensor coordinate_sum(const at::Tensor& pairs) { return pairs.select(-1, 0) + pairs.select(-1, 1); }

// |a - b| summed over x and y per slot. Every fresh buffer of a large batch is a page-faulted
// mapping, so the terms are formed one coordinate at a time and added in place, with no
// (m, P, 2) temporary; pairs that broadcast along the coordinate axis take the plain way.
at::Tensor l1_per_slot(const at::Tensor& a, const at::Tensor& b) {
  if (a.size(-1) != 2 || b.size(-1) != 2) return coordinate_sum((a - b).abs());
  at::Tensor d = (a.select(-1, 0) - b.select(-1, 0)).abs_();
  return d.add_((a.select(-1, 1) - b.select(-1, 1)).abs_());
}

// (d * float(mask)).sum(1) for a temporary d. A boolean mask of d's shape multiplies
// in place: its 0/1 values give the same products, and it carries no gradient.
at::Tensor masked_sum(at::Tensor d, const at::Tensor& mask) {
  if (mask.scalar_type() == at::kBool && mask.sizes() == d.sizes()) {
    return d.mul_(mask).sum(1);
  }
  return (d * mask.to(at::kFloat)).sum(1);
}

}  // namespace

at::Tensor masked_point_l1_per_instance(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  return masked_sum(l1_per_slot(pred.to(at::kFloat), gt.to(at::kFloat)), valid);
}

at::Tensor segment_mask(const at::Tensor& gt, const at::Tensor& valid, double eps) {
  if (gt.size(1) < 2) return at::zeros({gt.size(0), 0}, gt.options().dtype(at::kBool));
  at::Tensor both = valid.index({Slice(), Slice(at::indexing::None, -1)}).bitwise_and(valid.index({Slice(), Slice(1)}));
  at::Tensor seg = segment_vectors(gt.to(at::kFloat));
  return both.bitwise_and(segment_length(seg) > eps);
}

at::Tensor edge_direction_per_instance(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid,
                                       double eps) {
  if (gt.size(1) < 2) return at::zeros({pred.size(0)}, pred.options().dtype(at::kFloat));
  at::Tensor weight = segment_mask(gt, valid, eps).to(at::kFloat);
  at::Tensor pv = segment_vectors(pred.to(at::kFloat));
  at::Tensor gv = segment_vectors(gt.to(at::kFloat));
  at::Tensor dot = coordinate_sum(pv * gv);
  at::Tensor denom = (segment_length(pv) * segment_length(gv)).clamp_min(eps * eps);
  at::Tensor cos = dot / denom;
  return (at::rsub(cos, 1.0) * weight).sum(1);
}

at::Tensor last_valid_vertex(const at::Tensor& gt, const at::Tensor& valid) {
  // A boolean mask is counted in int32: the reduction first copies it to the count's type, and
  // an int64 copy is twice the size (a fresh buffer past the allocator's mapping threshold).
  at::Tensor n = valid.scalar_type() == at::kBool ? valid.sum(1, false, at::kInt).to(at::kLong)
                                                 : valid.sum(1, false, at::kLong);
  at::Tensor slot = (n - 1).clamp_min(0);
  at::Tensor index = slot.view({-1, 1, 1}).expand({slot.size(0), 1, 2});
  return gt.to(at::kFloat).gather(1, index);
}

at::Tensor pad_slot_per_instance(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid) {
  at::Tensor target = last_valid_vertex(gt, valid);
  return masked_sum(l1_per_slot(pred.to(at::kFloat), target), valid.bitwise_not());
}

}  // namespace ondrel::vertex_losses
