/*
 * Turns dense centre, offset and subpixel maps into a fixed number of instance slots per image.
 * Local maxima of the class heatmap are ranked across classes and cells together, and each
 * winner's flat index is split back into class, row and column. That cell then selects the raw
 * logit, the subpixel shift and the vertex offsets.
 */
#include "decode_kernel.h"

#include <algorithm>

#include "common/checked_size.h"

namespace ondrel::centernet {

std::pair<at::Tensor, at::Tensor> decode_maps(const at::Tensor& center_logits, const at::Tensor& offsets,
                                              const at::Tensor& subpixel, int64_t num_instances, int64_t p_max,
                                              double neg_logit) {
  const at::Tensor logits = center_logits.to(at::kFloat);
  const int64_t B = logits.size(0), K = logits.size(1), H = logits.size(2), W = logits.size(3);
  const int64_t N = num_instances, P = p_max;

  at::Tensor heat = logits.sigmoid();
  // Padding 1 with stride 1 keeps the map size, so the comparison is cell by cell; equal
  // neighbours on a plateau all count as peaks.
  const at::Tensor pooled = at::max_pool2d(heat, {3, 3}, {1, 1}, {1, 1});
  heat.mul_(pooled.eq(heat));  // non-peaks become 0.0 and stay candidates
  const at::Tensor flat = heat.reshape({B, -1});
  // Counted once the pooling and the reshape have refused empty maps, whose sizes may multiply out of range.
  const int64_t cells = checked_mul(H, W, "Hc * Wc");

  const int64_t n_eff = std::min(N, checked_mul(K, cells, "K * Hc * Wc"));
  const at::Tensor idx = std::get<1>(flat.topk(n_eff, /*dim=*/1, /*largest=*/true, /*sorted=*/true));
  // With K=2, H=3, W=4, index 17 gives class 1 and cell 5, hence row 1, column 1.
  const at::Tensor cls = idx.div(cells, "trunc");
  const at::Tensor cell = idx.remainder(cells);
  const at::Tensor cy = cell.div(W, "trunc");
  const at::Tensor cx = cell.remainder(W);

  const at::Tensor peak_logit = logits.reshape({B, -1}).gather(1, idx);
  at::Tensor pred_logits = at::full({B, N, K}, neg_logit, logits.options());
  // narrow returns a view, so the scatter writes into pred_logits itself; a slot's other classes
  // keep neg_logit.
  pred_logits.narrow(1, 0, n_eff).scatter_(2, cls.unsqueeze(-1), peak_logit.unsqueeze(-1));

  // Per-cell channels gathered at each slot's cell: (B, n_eff, C).
  const auto at_cells = [&](const at::Tensor& map, int64_t channels) {
    const at::Tensor per_cell = map.to(at::kFloat).reshape({B, channels, cells}).transpose(1, 2);
    return per_cell.gather(1, cell.unsqueeze(-1).expand({B, n_eff, channels}));
  };
  const at::Tensor off = at_cells(offsets, 2 * P).view({B, n_eff, P, 2});
  const at::Tensor sub = at_cells(subpixel, 2);

  // Column 1 with shift 0.5 and W=4 gives x = 0.375; offsets are added after this division, so
  // they are in map-relative units too.
  const at::Tensor center = at::stack({(cx.to(at::kFloat) + sub.select(2, 0)) / static_cast<double>(W),
                                       (cy.to(at::kFloat) + sub.select(2, 1)) / static_cast<double>(H)},
                                      -1);
  at::Tensor pred_points = at::zeros({B, N, P, 2}, logits.options());
  pred_points.narrow(1, 0, n_eff).copy_((center.unsqueeze(2) + off).clamp_(0.0, 1.0));
  return {pred_logits, pred_points};
}

}  // namespace ondrel::centernet
