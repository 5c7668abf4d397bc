#pragma once
// Contrastive denoising queries: selection, tiling, noise and query assembly.

#include <ATen/ATen.h>

#include <cstdint>

namespace ondrel::denoising {

struct NoiseConfig {
  int64_t num_classes;  // K
  int64_t p_max;        // P
  double label_noise;
  double point_noise;   // lambda
  double neg_scale;
};

// Everything of a batch's DN instances that does not need the embeddings.
struct DnInstances {
  int64_t n_dn;             // DN instances per image
  at::Tensor gt_index;      // (B, N_dn) int64, -1 on padding columns
  at::Tensor is_negative;   // (B, N_dn) bool, contiguous
  at::Tensor reversed;      // (B, N_dn) bool
  at::Tensor noised_labels; // (B, N_dn)
  at::Tensor emb_idx;       // (B, N_dn) rows of the label table
  at::Tensor ref;           // (B, N_dn * P, 2) noised vertices
};

// Brings the vertex slots of `points` (B, G, P_t, 2) to p_max by repeating the last slot.
at::Tensor pad_vertex_slots(const at::Tensor& points, int64_t p_max);

// Number of real slots of the busiest image; 0 for an empty batch.
int64_t max_real_slots(const at::Tensor& inst_mask);

// Selects n_gt columns per image, tiles them into num_groups positive/negative
// pairs and noises them. Makes the five random draws in their fixed order on
// the device of `labels`.
DnInstances make_dn_instances(const at::Tensor& labels, const at::Tensor& inst_mask, const at::Tensor& points,
                              const at::Tensor& n_points, int64_t n_gt, int64_t num_groups, const NoiseConfig& cfg);

// (B, N_dn, D) label rows + pt_content (P, D) + indicator row, as (B, N_dn * P, D).
// The sizes are the generator's p_max and d_model, so embeddings of another
// shape fail in the reshape instead of giving a result of the wrong length.
at::Tensor assemble_content(const at::Tensor& label_rows, const at::Tensor& pt_content,
                            const at::Tensor& indicator_weight, int64_t p_max, int64_t d_model);

// pt_pos broadcast to (B, N_dn, P, D), as (B, N_dn * P, D).
at::Tensor assemble_pos(const at::Tensor& pt_pos, int64_t batch, int64_t n_dn, int64_t p_max, int64_t d_model);

}  // namespace ondrel::denoising
