// The tray images: the product icon greyed, unchanged, or with a status badge
// drawn into its top-right corner. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/texts.h"

namespace ormavel::ui {

// RGBA bytes, rows from the top, no padding. Invariant: rgba.size() == width * height * 4.
struct Raster {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The image of `state` on top of `base`, of the same size. Only the badge's
// bounding box is sampled; everything else is copied. Aborts when `base`
// breaks its size invariant.
Raster render_tray_icon(const Raster& base, TrayState state);

// The product's own 32 x 32 icon, drawn once in code.
Raster product_icon();

}  // namespace ormavel::ui
