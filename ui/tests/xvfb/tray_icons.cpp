// ormavel-tray-icons OUTDIR: writes the product icon and its ten tray images
// as PAM files (RGBA), for the window test to turn into screenshots.
#include <cstdio>
#include <fstream>
#include <string>

#include "shell/tray_icon.h"

int main(int argc, char** argv) {
  using namespace ormavel::ui;
  if (argc != 2) {
    std::fprintf(stderr, "usage: ormavel-tray-icons OUTDIR\n");
    return 2;
  }
  static constexpr const char* kNames[] = {"no_plans", "busy",    "ok",          "failed",   "offline",
                                           "reauth_required", "daemon_unavailable", "signed_out", "starting",
                                           "verifying"};
  const Raster base = product_icon();
  for (int state = 0; state < 10; ++state) {
    const Raster image = render_tray_icon(base, static_cast<TrayState>(state));
    std::ofstream out(std::string(argv[1]) + "/tray-" + std::to_string(state) + "-" + kNames[state] + ".pam",
                      std::ios::binary);
    out << "P7\nWIDTH " << image.width << "\nHEIGHT " << image.height
        << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    out.write(reinterpret_cast<const char*>(image.rgba.data()), static_cast<std::streamsize>(image.rgba.size()));
    if (!out) return 1;
  }
  return 0;
}
