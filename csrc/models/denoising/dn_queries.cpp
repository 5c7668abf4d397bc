/*
 * Prepares denoising queries from ground-truth polylines using tensor operations alone. Callers
 * first pad the vertex slots to p_max and find the busiest image's instance count;
 * make_dn_instances then selects, tiles and noises the instances. Once the caller has looked up
 * label embeddings from emb_idx, the assemble functions flatten content and position to one row
 * per vertex, in the same order as the reference points.
 */
#include "dn_queries.h"

#include <algorithm>

#include "common/checked_size.h"

namespace ondrel::denoising {

at::Tensor pad_vertex_slots(const at::Tensor& points, int64_t p_max) {
  const int64_t slots = points.size(2);
  if (slots >= p_max) return points;
  auto last = points.narrow(2, slots - 1, 1);
  // expand repeats the last slot without copying; the cat below makes the real copy.
  auto pad = last.expand({points.size(0), points.size(1), p_max - slots, points.size(3)});
  return at::cat({points, pad}, 2);
}

int64_t max_real_slots(const at::Tensor& inst_mask) {
  auto counts = inst_mask.sum(1);
  // max has no result for an empty tensor and would throw, so a batch without images returns
  // early.
  if (counts.numel() == 0) return 0;
  return counts.max().item<int64_t>();
}

DnInstances make_dn_instances(const at::Tensor& labels, const at::Tensor& inst_mask, const at::Tensor& points,
                              const at::Tensor& n_points, int64_t n_gt, int64_t num_groups, const NoiseConfig& cfg) {
  const auto device = labels.device();
  const int64_t B = labels.size(0);
  const int64_t P = cfg.p_max;
  const auto long_opts = at::TensorOptions().dtype(at::kLong).device(device);
  const auto rand_opts = at::TensorOptions().device(device);  // default floating type

  // Real slots first, each group in slot order.
  auto order = at::argsort(inst_mask.logical_not().to(at::kChar), /*stable=*/true, 1).narrow(1, 0, n_gt);
  // Real slots sort as 0 and padding as 1, and the stable sort keeps ties in place: mask [1, 0, 1,
  // 1] with n_gt 3 selects columns [0, 2, 3]. Images with fewer real slots get padding columns,
  // marked false here.
  auto sel_valid = inst_mask.gather(1, order);
  auto gt_index = at::where(sel_valid, order, -1);
  const auto lab_type = at::promote_types(labels.scalar_type(), at::kLong);
  auto lab = at::where(sel_valid, labels.gather(1, order).to(lab_type), 0);
  // Padding columns count as one vertex, and the clamp keeps counts within 1..P for the reversal
  // below.
  auto npt = at::where(sel_valid, n_points.gather(1, order), 1).clamp(1, P);
  auto slot_index = order.view({B, n_gt, 1, 1}).expand({B, n_gt, P, 2});
  auto pts = at::where(sel_valid.view({B, n_gt, 1, 1}), points.gather(1, slot_index), 0.5);

  // Groups of n_gt positive then n_gt negative copies.
  const int64_t rep = checked_mul(2, num_groups, "2 * num_groups");
  const int64_t n_dn = checked_mul(rep, n_gt, "2 * num_groups * n_gt");
  gt_index = gt_index.repeat({1, rep});
  lab = lab.repeat({1, rep});
  npt = npt.repeat({1, rep});
  pts = pts.repeat({1, rep, 1, 1});
  auto sign_row = at::cat({at::zeros({n_gt}, long_opts.dtype(at::kBool)), at::ones({n_gt}, long_opts.dtype(at::kBool))});
  // With n_gt=2 and two groups the row reads F F T T F F T T, matching the order in which repeat
  // tiled the instances.
  auto is_negative = sign_row.repeat({num_groups}).expand({B, n_dn});

  // Draws 1 and 2: one magnitude per coordinate, a sign for the negatives.
  const double lam = cfg.point_noise;
  // Negative shifts have magnitude lam to lam * neg_scale: 0.03 to 0.06 for 0.03 and 2.0. A
  // neg_scale of 1 or less gives m = 0, so the magnitude is exactly lam.
  const double m = std::max(cfg.neg_scale - 1.0, 0.0);
  // The sequence and shapes of the draws fix what a seed produces; adding, dropping or moving one
  // changes the later results.
  auto u = at::rand({B, n_dn, P, 2}, rand_opts);
  auto pos_noise = (u * 2.0 - 1.0) * lam;
  auto sign = at::where(at::rand({B, n_dn, P, 2}, rand_opts) < 0.5, -1.0, 1.0);
  auto neg_noise = sign * ((u * lam) * m + lam);
  auto noise = at::where(is_negative.view({B, n_dn, 1, 1}), neg_noise, pos_noise);
  auto noised = (pts + noise).clamp(0.0, 1.0);

  // Draw 3: reverse the valid prefix; later slots take the new last vertex.
  auto reversed = at::rand({B, n_dn}, rand_opts) < 0.5;
  auto j = at::arange(P, long_opts).expand({B, n_dn, P});
  // With 3 valid vertices and P=5 the indices are 2, 1, 0, 0, 0: past the prefix they stick at 0,
  // the vertex that is now last.
  auto idx_rev = (npt.unsqueeze(2) - 1 - j).clamp_min(0);
  auto idx = at::where(reversed.unsqueeze(2), idx_rev, j);
  noised = noised.gather(2, idx.unsqueeze(3).expand({B, n_dn, P, 2}));

  // Draws 4 and 5: replace positive labels by a uniform id.
  auto flip = (at::rand({B, n_dn}, rand_opts) < cfg.label_noise).logical_and(lab > 0);
  // The upper bound is exclusive, so ids run from 1 to num_classes, and a draw may repeat the
  // original label.
  auto rand_lab = at::randint(1, checked_add(cfg.num_classes, 1, "num_classes + 1"), {B, n_dn}, long_opts);
  auto noised_lab = at::where(flip, rand_lab, lab);
  // Labels 1..K use table rows 0..K-1; label 0, which padding columns carry, uses the extra row K.
  auto emb_idx = at::where(noised_lab > 0, noised_lab - 1, cfg.num_classes);

  return DnInstances{n_dn,     gt_index,   is_negative.contiguous(), reversed,
                     noised_lab, emb_idx, noised.reshape({B, n_dn * P, 2})};
}

at::Tensor assemble_content(const at::Tensor& label_rows, const at::Tensor& pt_content,
                            const at::Tensor& indicator_weight, int64_t p_max, int64_t d_model) {
  const int64_t B = label_rows.size(0);
  const int64_t n_dn = label_rows.size(1);
  // Shapes (B, N_dn, 1, D) and (P, D) broadcast to (B, N_dn, P, D), giving each vertex its
  // instance's label row plus its own slot content.
  auto content = label_rows.unsqueeze(2) + pt_content.to(at::kFloat);
  content.add_(indicator_weight.select(0, 0));  // in place: the sum is large, its first term a temporary
  return content.reshape({B, n_dn * p_max, d_model});
}

at::Tensor assemble_pos(const at::Tensor& pt_pos, int64_t batch, int64_t n_dn, int64_t p_max, int64_t d_model) {
  // expand only creates a view; the reshape then lays out instance by instance, vertex by vertex,
  // as assemble_content does.
  return pt_pos.expand({batch, n_dn, p_max, d_model}).reshape({batch, n_dn * p_max, d_model});
}

}  // namespace ondrel::denoising
