/*
 * Tests how the tray icon is drawn from a 32-pixel RGBA base. Each active state adds a badge
 * confined to the top-right corner. Some states turn the base grey, and others leave it unchanged.
 * A raster whose byte count disagrees with its size aborts. The built-in product icon is checked
 * for size and opacity.
 */
#include "shell/tray_icon.h"

#include <gtest/gtest.h>

namespace ormavel::ui {
namespace {

// Builds a side×side raster of one colour, with four bytes per pixel in row-major order.
Raster filled(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a, std::uint32_t side = 32) {
  Raster image{{}, side, side};
  for (std::uint32_t i = 0; i < side * side; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, a});
  return image;
}

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};
// Byte offset is (y·width + x)·4; for (23, 4) on a 32-wide raster that is (4·32 + 23)·4 = 604.
Pixel at(const Raster& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.rgba[(y * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}
// Lets gtest print a pixel in failure messages.
void PrintTo(const Pixel& p, std::ostream* os) { *os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")"; }

TEST(RenderTrayIcon, BadgeTouchesOnlyItsBoxOnA32PixelIcon) {
  const Raster base = filled(10, 20, 30, 255);
  for (TrayState state : {TrayState::busy, TrayState::ok, TrayState::failed, TrayState::offline,
                          TrayState::reauth_required, TrayState::daemon_unavailable}) {
    const Raster image = render_tray_icon(base, state);
    ASSERT_EQ(image.rgba.size(), base.rgba.size());
    // Tracks the bounding box of changed pixels.
    std::uint32_t min_x = 32, max_x = 0, max_y = 0, min_y = 32;
    for (std::uint32_t y = 0; y < 32; ++y) {
      for (std::uint32_t x = 0; x < 32; ++x) {
        if (at(image, x, y) == at(base, x, y)) continue;
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
      }
    }
    SCOPED_TRACE(static_cast<int>(state));
    // The box spans x 14..31 and y 0..17, an 18×18 square in the top-right corner, whatever the
    // state.
    EXPECT_EQ(min_x, 14u);
    EXPECT_EQ(max_x, 31u);
    EXPECT_EQ(min_y, 0u);
    EXPECT_EQ(max_y, 17u);
  }
}

TEST(RenderTrayIcon, RingInsideAndGlyphPixels) {
  const Raster transparent = filled(0, 0, 0, 0);
  const Raster failed = render_tray_icon(transparent, TrayState::failed);
  // (14, 8) has four samples on the ring (radius 8.64 around (23.36, 8.64)) and twelve outside.
  EXPECT_EQ(at(failed, 14, 8), (Pixel{255, 255, 255, 64}));
  // (15, 8) lies wholly in the 1.6 px ring.
  EXPECT_EQ(at(failed, 15, 8), (Pixel{255, 255, 255, 255}));
  // The centre is where the cross's strokes meet; above it, between the strokes, is the badge colour.
  EXPECT_EQ(at(failed, 23, 8), (Pixel{255, 255, 255, 255}));
  // Between the strokes, the failed badge shows its red fill.
  EXPECT_EQ(at(failed, 23, 4), (Pixel{220, 38, 38, 255}));
  EXPECT_EQ(at(render_tray_icon(transparent, TrayState::offline), 23, 4).a, 255);
  // (14, 0) lies inside the badge box but outside the circle, so the transparent base shows
  // through.
  EXPECT_EQ(at(render_tray_icon(transparent, TrayState::ok), 14, 0), (Pixel{0, 0, 0, 0}));
  // Between the hourglass' bulbs, left of the waist: badge colour.
  EXPECT_EQ(at(render_tray_icon(transparent, TrayState::busy), 20, 8), (Pixel{51, 65, 85, 255}));
}

// The grey states keep each pixel's alpha: a black base lifts to 38, white stays white, and (200,
// 100, 50) becomes 144. The starting and verifying states leave the base untouched.
TEST(RenderTrayIcon, GreyAndPlainStates) {
  const Raster black = filled(0, 0, 0, 200), white = filled(255, 255, 255, 7);
  for (TrayState state : {TrayState::no_plans, TrayState::signed_out}) {
    EXPECT_EQ(at(render_tray_icon(black, state), 5, 5), (Pixel{38, 38, 38, 200}));
    EXPECT_EQ(at(render_tray_icon(white, state), 31, 0), (Pixel{255, 255, 255, 7}));
  }
  const Raster colour = filled(200, 100, 50, 255);
  EXPECT_EQ(at(render_tray_icon(colour, TrayState::no_plans), 0, 0), (Pixel{144, 144, 144, 255}));
  for (TrayState state : {TrayState::starting, TrayState::verifying}) {
    EXPECT_EQ(render_tray_icon(colour, state).rgba, colour.rgba);
  }
}

// The byte count must equal width·height·4; one byte short stops the process with this message.
TEST(RenderTrayIconDeathTest, RasterOfTheWrongSizeStops) {
  Raster broken = filled(0, 0, 0, 0);
  broken.rgba.pop_back();
  EXPECT_DEATH(render_tray_icon(broken, TrayState::ok), "tray base raster size does not match its dimensions");
}

TEST(ProductIcon, IsA32PixelRasterWithOpaqueCentre) {
  const Raster icon = product_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32·32·4 = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(at(icon, 16, 16).a, 255);
  EXPECT_EQ(at(icon, 0, 0).a, 0);
}

}  // namespace
}  // namespace ormavel::ui
