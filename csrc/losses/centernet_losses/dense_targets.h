#pragma once
// Dense CenterNet targets: arc-length midpoints, Gaussian radii, heatmap splats.

#include <ATen/ATen.h>

#include <cstdint>

namespace ondrel::centernet_losses {

// Length tolerance of the midpoint search, in measuring units.
constexpr double kEps = 1e-06;

// The scalar factors of the radius rule for one min_overlap o, formed in double.
struct RadiusFactors {
  double one_minus;    // 1 - o
  double one_plus;     // 1 + o
  double minus_two_o;  // -2 * o
  double o_minus_one;  // o - 1
  double sixteen_o;    // 16 * o
};

// height and width are float32 and broadcast-compatible.
at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width, const RadiusFactors& f);

// points (M, P, 2); scale_xy undefined or 2 elements. Returns a new (M, 2) float32 tensor.
at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& scale_xy);

struct DenseTargets {
  at::Tensor heatmap;   // (B, K, Hc, Wc) float32
  at::Tensor center;    // (M, 2) float32
  at::Tensor ci;        // (M,) int64
  at::Tensor cj;        // (M,) int64
  at::Tensor subpixel;  // (M, 2) float32
  at::Tensor offsets;   // (M, P, 2) float32
  at::Tensor radius;    // (M,) int64
};

struct GridSize {
  int64_t batch_size;
  int64_t num_classes;
  int64_t hc;
  int64_t wc;
  double hc_scale;  // float(hc)
  double wc_scale;  // float(wc)
};

DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& labels,
                                 const at::Tensor& batch_index, const GridSize& grid, const RadiusFactors& factors,
                                 int64_t min_radius);

// Max-merges exp(-(dx^2 + dy^2) / (2 sigma^2)) over the (2r + 1)^2 window of every centre
// cell, cut at the map border, into row `rows[m]` of `heat` (rows x hc * wc).
void splat_windows(at::Tensor& heat, const at::Tensor& ci, const at::Tensor& cj, const at::Tensor& radius,
                   const at::Tensor& rows, int64_t hc, int64_t wc);

}  // namespace ondrel::centernet_losses
