#pragma once
// Decoding the dense maps into per-slot logits and vertices (ATen only).

#include <ATen/ATen.h>

#include <cstdint>
#include <utility>

namespace ondrel::centernet_model {

// center_logits (B, K, Hc, Wc), offsets (B, 2P, Hc, Wc), subpixel (B, 2, Hc, Wc),
// any floating type. Returns pred_logits (B, N, K) and pred_points (B, N, P, 2),
// float32 on the device of center_logits. The slots are the top-N cells of the
// 3x3-peak-masked sigmoid over all classes and cells; slots past K*Hc*Wc are
// empty (`neg_logit` in every class, zero points).
std::pair<at::Tensor, at::Tensor> decode_maps(const at::Tensor& center_logits, const at::Tensor& offsets,
                                              const at::Tensor& subpixel, int64_t num_instances, int64_t p_max,
                                              double neg_logit);

}  // namespace ondrel::centernet_model
