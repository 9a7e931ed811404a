// ormavel-embed FOLDER OUTPUT.cpp: writes the asset table source for FOLDER;
// the output is replaced only when its text changes, so unchanged assets
// rebuild nothing.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "embed.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ormavel-embed FOLDER OUTPUT.cpp\n");
    return 2;
  }
  auto files = ormavel::ui::embed::collect_folder(argv[1]);
  if (!files) {
    std::fprintf(stderr, "ormavel-embed: %s\n", files.error().c_str());
    return 1;
  }
  if (files->empty()) {
    std::fprintf(stderr, "ormavel-embed: %s holds no files\n", argv[1]);
    return 1;
  }
  const std::string source = ormavel::ui::embed::table_source(*files);
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::ostringstream text;
    text << old.rdbuf();
    if (old && text.str() == source) return 0;
  }
  const std::string temporary = std::string(argv[2]) + ".tmp";
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  out << source;
  out.close();
  if (!out || std::rename(temporary.c_str(), argv[2]) != 0) {
    std::fprintf(stderr, "ormavel-embed: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
