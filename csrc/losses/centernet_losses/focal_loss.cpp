/*
 * Computes the focal loss of a heatmap. pow_by accepts either form of exponent, and
 * centernet_focal_loss uses it to weight the log terms of positive and remaining cells before
 * dividing their negated sum by the normaliser.
 */
#include "focal_loss.h"

namespace ondrel::centernet_losses {

at::Tensor pow_by(const at::Tensor& base, const Exponent& e) {
  return e.tensor.defined() ? base.pow(e.tensor) : base.pow(e.scalar);
}

at::Tensor centernet_focal_loss(const at::Tensor& logits, const at::Tensor& gt, const Exponent& alpha,
                                const Exponent& beta, std::optional<double> num_pos) {
  // The clamp keeps both logarithms below finite for extreme logits.
  at::Tensor pred = logits.to(at::kFloat).sigmoid().clamp(0.0001, 0.9999);
  at::Tensor g = gt.to(at::kFloat);
  at::Tensor pos = (g >= 0.999999).to(at::kFloat);
  at::Tensor neg = at::rsub(pos, 1.0);
  at::Tensor one_minus_pred = at::rsub(pred, 1.0);

  at::Tensor pos_loss = (pred.log() * pow_by(one_minus_pred, alpha)) * pos;
  // With beta 4, a cell at g = 0.5 is weighted by 0.5^4 = 0.0625.
  at::Tensor neg_loss =
      ((one_minus_pred.log() * pow_by(pred, alpha)) * pow_by(at::rsub(g, 1.0).clamp_min(0.0), beta)) * neg;

  at::Tensor n = num_pos ? at::scalar_tensor(*num_pos, pred.options().dtype(at::typeMetaToScalarType(
                                                            at::get_default_dtype())))
                         : pos.sum();
  // Without positives the floor of 1 avoids a division by zero.
  return (-(pos_loss.sum() + neg_loss.sum())) / n.clamp_min(1.0);
}

}  // namespace ondrel::centernet_losses
