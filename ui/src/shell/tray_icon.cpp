/*
 * Draws tray images as plain RGBA rasters. render_tray_icon copies the base image and then,
 * depending on the state, greys it, leaves it as it is, or paints a round badge in the top-right
 * corner. draw_badge supersamples each pixel of that corner and asks on_glyph, which is built from
 * in_capsule strokes, whether a sample lies on the white symbol. product_icon builds the 32 x 32
 * base image from signed distances.
 */
#include "shell/tray_icon.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ormavel::ui {
namespace {

struct Rgb {
  float r, g, b;
};

// Rounds to the nearest integer and clamps, so 255.6 becomes 255 and -3 becomes 0.
std::uint8_t to_byte(float value) { return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f)); }

// Projects (u, v) onto segment P-Q, clamps the parameter to the segment, and tests the distance to
// that nearest point. The result is a stroke with round ends.
bool in_capsule(float u, float v, float px, float py, float qx, float qy, float half_width) {
  float ex = qx - px, ey = qy - py;
  float t = ((u - px) * ex + (v - py) * ey) / (ex * ex + ey * ey);
  t = std::clamp(t, 0.0f, 1.0f);
  return std::hypot(u - (px + t * ex), v - (py + t * ey)) <= half_width;
}

enum class Glyph { hourglass, check, cross, exclamation };

// u and v are sample offsets divided by the inner radius, with v growing downward, so the inner
// disc spans -1 to 1 on both axes.
bool on_glyph(Glyph glyph, float u, float v) {
  switch (glyph) {
    case Glyph::hourglass: {
      float a = std::fabs(v);
      // Two triangles meet at the centre, 0.12 wide there and 0.84 wide at |v| = 0.52, capped by
      // bars 1.0 wide out to |v| = 0.66.
      return (a <= 0.52f && std::fabs(u) <= 0.06f + 0.36f * a / 0.52f) || (a > 0.52f && a <= 0.66f && std::fabs(u) <= 0.5f);
    }
    case Glyph::check:
      return in_capsule(u, v, -0.5f, 0.02f, -0.15f, 0.40f, 0.19f) || in_capsule(u, v, -0.15f, 0.40f, 0.52f, -0.38f, 0.19f);
    case Glyph::cross:
      return in_capsule(u, v, -0.42f, -0.42f, 0.42f, 0.42f, 0.19f) || in_capsule(u, v, 0.42f, -0.42f, -0.42f, 0.42f, 0.19f);
    case Glyph::exclamation:
      // Negative v is up, so the stroke runs from -0.6 to -0.1, above a dot centred at 0.55.
      return in_capsule(u, v, 0.0f, -0.6f, 0.0f, -0.1f, 0.2f) || std::hypot(u, v - 0.55f) <= 0.25f;
  }
  return false;
}

void greyscale(Raster& image) {
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    // Weighted luma, then compressed into 38.25 to 255 (0 maps to 38.25 and 255 stays 255), so
    // black turns dark grey; alpha is kept.
    float y = (0.299f * image.rgba[i] + 0.587f * image.rgba[i + 1] + 0.114f * image.rgba[i + 2]) * 0.85f + 38.25f;
    std::uint8_t grey = to_byte(y);
    image.rgba[i] = image.rgba[i + 1] = image.rgba[i + 2] = grey;
  }
}

void draw_badge(Raster& image, Rgb colour, Glyph glyph) {
  const auto w = static_cast<float>(image.width), h = static_cast<float>(image.height);
  const float side = std::min(w, h);
  // Example for a 32 x 32 base: radius 8.64, centre (23.36, 8.64) and inner radius 7.04, so rows 0
  // to 17 and columns 14 to 31 are visited.
  const float radius = 0.27f * side;
  const float cx = w - radius, cy = radius;
  // The white rim is 5 % of the shorter side, but never thinner than 0.8 pixel.
  const float inner = radius - std::max(0.05f * side, 0.8f);
  const auto row_end = static_cast<std::uint32_t>(std::min(h, std::ceil(2.0f * radius)));
  const auto col_begin = static_cast<std::uint32_t>(std::max(0.0f, std::floor(cx - radius)));
  const auto col_end = static_cast<std::uint32_t>(std::min(w, std::ceil(cx + radius)));
  for (std::uint32_t y = 0; y < row_end; ++y) {
    for (std::uint32_t x = col_begin; x < col_end; ++x) {
      std::uint8_t* pixel = &image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
      const float base_alpha = pixel[3] / 255.0f;
      float sum_r = 0, sum_g = 0, sum_b = 0, coverage = 0;
      int outside = 0;
      // 4 x 4 samples per pixel give antialiased edges.
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          float dx = static_cast<float>(x) + (static_cast<float>(i) + 0.5f) / 4.0f - cx;
          float dy = static_cast<float>(y) + (static_cast<float>(j) + 0.5f) / 4.0f - cy;
          float d = std::hypot(dx, dy);
          if (d > radius) {
            // Samples outside the badge keep the base colour premultiplied by its alpha, so
            // transparent base pixels add no colour.
            sum_r += pixel[0] * base_alpha;
            sum_g += pixel[1] * base_alpha;
            sum_b += pixel[2] * base_alpha;
            coverage += base_alpha;
            ++outside;
          } else if (d > inner || on_glyph(glyph, dx / inner, dy / inner)) {
            sum_r += 255.0f;
            sum_g += 255.0f;
            sum_b += 255.0f;
            coverage += 1.0f;
          } else {
            sum_r += colour.r;
            sum_g += colour.g;
            sum_b += colour.b;
            coverage += 1.0f;
          }
        }
      }
      // Pixels lying entirely outside the circle are left untouched.
      if (outside == 16) continue;
      // With at least one sample inside, coverage is at least 1/16, so the division is defined;
      // the colour is un-premultiplied and the coverage becomes the new alpha.
      const float c = coverage / 16.0f;
      pixel[0] = to_byte((sum_r / 16.0f) / c);
      pixel[1] = to_byte((sum_g / 16.0f) / c);
      pixel[2] = to_byte((sum_b / 16.0f) / c);
      pixel[3] = to_byte(c * 255.0f);
    }
  }
}

}  // namespace

Raster render_tray_icon(const Raster& base, TrayState state) {
  // Checked up front because greyscale and draw_badge index rgba by width and height.
  if (base.rgba.size() != static_cast<std::size_t>(base.width) * base.height * 4) {
    std::fputs("tray base raster size does not match its dimensions\n", stderr);
    std::abort();
  }
  Raster image = base;
  // Every TrayState enumerator has a case.
  switch (state) {
    case TrayState::no_plans:
    case TrayState::signed_out:
      greyscale(image);
      break;
    case TrayState::starting:
    case TrayState::verifying:
    case TrayState::none_yet:
      break;
    case TrayState::busy:
      draw_badge(image, {51, 65, 85}, Glyph::hourglass);
      break;
    case TrayState::ok:
      draw_badge(image, {22, 163, 74}, Glyph::check);
      break;
    case TrayState::offline:
      draw_badge(image, {245, 158, 11}, Glyph::exclamation);
      break;
    case TrayState::failed:
    case TrayState::reauth_required:
    case TrayState::daemon_unavailable:
      draw_badge(image, {220, 38, 38}, Glyph::cross);
      break;
  }
  return image;
}

Raster product_icon() {
  // A blue rounded square holding a white ring: simple enough to read at 16 px.
  constexpr std::uint32_t kSide = 32;
  Raster icon{std::vector<std::uint8_t>(kSide * kSide * 4, 0), kSide, kSide};
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
      // Rounded square with corner radius 7 over the whole raster.
      float qx = std::max(std::fabs(px - 16.0f) - 9.0f, 0.0f), qy = std::max(std::fabs(py - 16.0f) - 9.0f, 0.0f);
      float corner = std::hypot(qx, qy) - 7.0f;
      // Turns the signed distance into coverage over about one pixel: 0.5 px inside gives 1, and
      // 0.5 px outside gives 0.
      float fill = std::clamp(0.5f - corner, 0.0f, 1.0f);
      // Corners outside the rounded square stay fully transparent, as left by the zero-filled
      // start.
      if (fill <= 0.0f) continue;
      // A ring of radius 8 and half-thickness 2.6 around the centre; `white` blends the fill
      // colour toward white.
      float ring = std::fabs(std::hypot(px - 16.0f, py - 16.0f) - 8.0f) - 2.6f;
      float white = std::clamp(0.5f - ring, 0.0f, 1.0f);
      std::uint8_t* p = &icon.rgba[(y * kSide + x) * 4];
      p[0] = to_byte(37 + (255 - 37) * white);
      p[1] = to_byte(99 + (255 - 99) * white);
      p[2] = to_byte(235 + (255 - 235) * white);
      p[3] = to_byte(255 * fill);
    }
  }
  return icon;
}

}  // namespace ormavel::ui
