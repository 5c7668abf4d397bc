#pragma once
// Penalty-reduced pixel-wise focal loss on raw logits, in float32.

#include <ATen/ATen.h>

#include <optional>

namespace ondrel::centernet_losses {

// An exponent: a tensor where one was given, else a number.
struct Exponent {
  at::Tensor tensor;
  at::Scalar scalar;
};

at::Tensor pow_by(const at::Tensor& base, const Exponent& e);

// num_pos: the normaliser before its floor at 1; unset counts the positive cells.
at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt, const Exponent& alpha,
                                const Exponent& beta, std::optional<double> num_pos);

}  // namespace ondrel::centernet_losses
