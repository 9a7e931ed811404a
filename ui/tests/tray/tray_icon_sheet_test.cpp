// Saves the tray image of every state, as the status loop shows it, for a person
// to look at: one PNG per state (named by index and state) and a contact sheet
// in build/test-output/tray/.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/core.h>

#include "shell/tray_icon.h"
#include "tray/tray_state.h"

namespace ormavel::ui {
namespace {

bool save_png(const Raster& image, const std::filesystem::path& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width * 4), nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  if (error != nullptr) ADD_FAILURE() << error->message;
  g_clear_error(&error);
  g_object_unref(pixbuf);
  return saved;
}

TEST(TrayIconSheet, SavesEveryStateForAPerson) {
  const std::filesystem::path out = std::filesystem::path(ORMAVEL_BINARY_DIR) / "test-output" / "tray";
  std::filesystem::create_directories(out);
  const Raster base = product_icon();
  // The sheet: the states in index order, five to a row, each enlarged four times
  // without smoothing so single pixels of the badge stay visible.
  constexpr int kScale = 4, kGap = 8, kColumns = 5;
  const int cell = int(base.width) * kScale + kGap;
  GdkPixbuf* sheet = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kColumns * cell + kGap, 2 * cell + kGap);
  gdk_pixbuf_fill(sheet, 0xffffffff);
  for (std::size_t i = 0; i < kTrayStateCount; ++i) {
    const auto state = TrayState(i);
    const Raster image = render_tray_icon(base, state);
    ASSERT_TRUE(save_png(image, out / fmt::format("{}-{}.png", i, tray_state_name(state))));
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width * 4), nullptr, nullptr);
    const int x = kGap + int(i % kColumns) * cell, y = kGap + int(i / kColumns) * cell;
    gdk_pixbuf_composite(icon, sheet, x, y, int(image.width) * kScale, int(image.height) * kScale, x, y, kScale,
                         kScale, GDK_INTERP_NEAREST, 255);
    g_object_unref(icon);
  }
  GError* error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(sheet, (out / "contact-sheet.png").c_str(), "png", &error, nullptr));
  if (error != nullptr) ADD_FAILURE() << error->message;
  g_clear_error(&error);
  g_object_unref(sheet);
}

}  // namespace
}  // namespace ormavel::ui
