#include "dense_targets.h"

#include <algorithm>
#include <limits>
#include <string>

#include "common/checked_size.h"

namespace ondrel::centernet {

namespace {

using at::indexing::None;
using at::indexing::Slice;

// (b + sqrt(clamp(b * b - four_a_c, min 0))) / 2
at::Tensor candidate(const at::Tensor& b, const at::Tensor& four_a_c) {
  return (b + (b * b - four_a_c).clamp_min(0.0).sqrt()) / 2.0;
}

// Discards the tensor library's notice that its scatter reduction is new.
class QuietWarnings : public c10::WarningHandler {
 public:
  void process(const c10::SourceLocation&, const std::string&, const bool) override {}
};

// row k[m] of a (M, P, 2) tensor: (M, 2)
at::Tensor slot_of(const at::Tensor& pts, const at::Tensor& k) {
  return pts.gather(1, k.view({-1, 1, 1}).expand({k.size(0), 1, 2})).squeeze(1);
}

}  // namespace

at::Tensor gaussian_radius(const at::Tensor& height, const at::Tensor& width, const RadiusFactors& f) {
  const at::Tensor& h = height;
  const at::Tensor& w = width;
  at::Tensor sum = h + w;
  at::Tensor c1 = ((w * h) * f.one_minus) / f.one_plus;
  at::Tensor c2 = (w * f.one_minus) * h;
  at::Tensor c3 = (w * f.o_minus_one) * h;
  // the three candidates (b + sqrt(clamp(b * b - 4ac, min 0))) / 2 in one stacked pass
  at::Tensor b = at::stack({sum, sum * 2.0, sum * f.minus_two_o});
  at::Tensor four_a_c = at::stack({c1 * 4.0, c2 * 16.0, c3 * f.sixteen_o});
  at::Tensor r = candidate(b, four_a_c);
  return at::minimum(at::minimum(r.select(0, 0), r.select(0, 1)), r.select(0, 2));
}

at::Tensor arclength_midpoints(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& scale_xy) {
  const int64_t m = points.size(0);
  const int64_t p = points.size(1);
  at::Tensor pts = points.to(at::kFloat);
  if (m == 0) return at::empty({0, 2}, pts.options());
  if (p < 2) return pts.select(1, 0).clone();

  at::Tensor sc = pts;
  if (scale_xy.defined()) sc = pts * scale_xy.to(pts.device()).to(at::kFloat).reshape({1, 1, 2});
  at::Tensor both = valid.index({Slice(), Slice(1)}).bitwise_and(valid.index({Slice(), Slice(None, -1)}))
                        .to(at::kFloat);
  at::Tensor diff = sc.index({Slice(), Slice(1)}) - sc.index({Slice(), Slice(None, -1)});
  at::Tensor seg = at::linalg_vector_norm(diff, 2, {-1}, false, c10::nullopt) * both;
  at::Tensor cum = at::cat({at::zeros({m, 1}, seg.options()), seg.cumsum(1)}, 1);
  at::Tensor total = cum.select(1, p - 1);
  at::Tensor half = total * 0.5;

  at::Tensor k = ((cum.index({Slice(), Slice(None, p - 1)}) <= half.unsqueeze(1)).sum(1) - 1).clamp(0, p - 2);
  at::Tensor seg_k = seg.gather(1, k.unsqueeze(1)).squeeze(1);
  at::Tensor cum_k = cum.gather(1, k.unsqueeze(1)).squeeze(1);
  at::Tensor t = ((half - cum_k) / seg_k.clamp_min(kEps)).clamp(0.0, 1.0);

  at::Tensor a = slot_of(pts, k);
  at::Tensor b = slot_of(pts, k + 1);
  at::Tensor mid = a + t.unsqueeze(1) * (b - a);
  return at::where((total > kEps).unsqueeze(1), mid, pts.select(1, 0));
}

void splat_windows(at::Tensor& heat, const at::Tensor& ci, const at::Tensor& cj, const at::Tensor& radius,
                   const at::Tensor& rows, int64_t hc, int64_t wc) {
  // sigma and the exponent's divisor as the full-map formula forms them, per instance;
  // -(s) / d is s / (-d) exactly, so the sign goes to the divisor once per instance.
  at::Tensor sigma = ((radius * 2.0) + 1.0) / 6.0;
  at::Tensor neg_divisor = (sigma.pow(2) * 2.0).neg_();

  // A map without cells takes no window: every one is cut away at the border.
  const int64_t map_cells = heat.size(1);
  if (map_cells == 0) return;

  // Window bounds; a radius beyond the map reaches the border, a negative one is empty.
  const int64_t reach = std::max<int64_t>(std::max(hc, wc), 1);
  at::Tensor r = radius.clamp(-1, reach);
  at::Tensor x0 = (ci - r).clamp_min(0);
  at::Tensor y0 = (cj - r).clamp_min(0);
  at::Tensor nx = ((ci + r).clamp_max(checked_sub(wc, 1, "wc - 1")) - x0 + 1).clamp_min(0);
  at::Tensor ny = ((cj + r).clamp_max(checked_sub(hc, 1, "hc - 1")) - y0 + 1).clamp_min(0);
  // window rows and window cells in all, read back together
  at::Tensor counts = at::stack({ny.sum(), (nx * ny).sum()}).cpu();
  const int64_t n_rows = counts.data_ptr<int64_t>()[0];
  const int64_t cells = counts.data_ptr<int64_t>()[1];
  if (cells == 0) return;

  // Per window row, taken from its window: the heat index of the row's first cell and that
  // cell's distances from the centre cell, each less the row's first entry among the window
  // cells, so that adding a running cell number gives the cell's own value. Each quantity is
  // its own contiguous column: gathering rows of a narrow table is far slower.
  at::Tensor row_owner = at::repeat_interleave(ny, c10::optional<int64_t>(n_rows));
  at::Tensor row_start = ny.cumsum(0) - ny;
  auto per_row = [&](const at::Tensor& per_window) { return per_window.index_select(0, row_owner); };
  at::Tensor row_number = at::arange(n_rows, ny.options());
  at::Tensor row_nx = per_row(nx);
  at::Tensor cell_start = row_nx.cumsum(0) - row_nx;
  at::Tensor dy = (per_row(y0 - cj - row_start) + row_number).to(at::kFloat);
  at::Tensor row_first =
      per_row(rows * map_cells + (y0 - row_start) * wc + x0) + row_number * wc - cell_start;
  at::Tensor row_dx = per_row(x0 - ci) - cell_start;
  at::Tensor row_dy2 = dy * dy;
  at::Tensor row_divisor = per_row(neg_divisor);
  row_owner.reset();
  row_number.reset();
  cell_start.reset();
  dy.reset();

  // Per window cell, gathered from its row.
  at::Tensor cell_row = at::repeat_interleave(row_nx, c10::optional<int64_t>(cells));
  auto per_cell = [&](const at::Tensor& per_window_row) { return per_window_row.index_select(0, cell_row); };
  at::Tensor cell_number = at::arange(cells, row_nx.options());
  at::Tensor index = per_cell(row_first) + cell_number;
  at::Tensor dx = (per_cell(row_dx) + cell_number).to(at::kFloat);
  cell_number.reset();
  at::Tensor g = ((dx * dx + per_cell(row_dy2)) / per_cell(row_divisor)).exp();
  dx.reset();
  cell_row.reset();

  QuietWarnings quiet;
  c10::Warning::WarningHandlerGuard guard(&quiet);
  heat.view({-1}).scatter_reduce_(0, index, g, "amax", true);
}

DenseTargets build_dense_targets(const at::Tensor& points, const at::Tensor& valid, const at::Tensor& labels,
                                 const at::Tensor& batch_index, const GridSize& grid, const RadiusFactors& factors,
                                 int64_t min_radius) {
  const int64_t m = points.size(0);
  at::Tensor pts = points.to(at::kFloat);
  at::Tensor cells = at::tensor({static_cast<float>(grid.wc_scale), static_cast<float>(grid.hc_scale)},
                                pts.options().dtype(at::kFloat));

  DenseTargets out;
  out.center = arclength_midpoints(pts, valid, cells);
  at::Tensor u = out.center * cells;
  out.ci = u.select(1, 0).floor().to(at::kLong).clamp(0, checked_sub(grid.wc, 1, "wc - 1"));
  out.cj = u.select(1, 1).floor().to(at::kLong).clamp(0, checked_sub(grid.hc, 1, "hc - 1"));
  out.subpixel = (u - at::stack({out.ci, out.cj}, 1).to(at::kFloat)).clamp(0.0, 1.0);
  out.offsets = pts - out.center.unsqueeze(1);

  const int64_t heat_rows = checked_mul(grid.batch_size, grid.num_classes, "batch_size * num_classes");
  at::Tensor heat = at::zeros({heat_rows, checked_mul(grid.hc, grid.wc, "hc * wc")}, pts.options());
  out.radius = at::zeros({m}, pts.options().dtype(at::kLong));
  if (m > 0) {
    at::Tensor vmask = valid.unsqueeze(2).expand({m, pts.size(1), 2});
    const double inf = std::numeric_limits<double>::infinity();
    at::Tensor lo = at::where(vmask, pts, inf).amin(1) * cells;
    at::Tensor hi = at::where(vmask, pts, -inf).amax(1) * cells;
    at::Tensor wh = (hi - lo).clamp_min(0.0);
    at::Tensor r = gaussian_radius(wh.select(1, 1), wh.select(1, 0), factors);
    out.radius = at::nan_to_num(r, 0.0).floor().to(at::kLong).clamp_min(min_radius);

    at::Tensor rows = batch_index.to(at::kLong) * grid.num_classes + (labels.to(at::kLong) - 1);
    splat_windows(heat, out.ci, out.cj, out.radius, rows, grid.hc, grid.wc);
  }
  out.heatmap = heat.view({grid.batch_size, grid.num_classes, grid.hc, grid.wc});
  return out;
}

}  // namespace ondrel::centernet
