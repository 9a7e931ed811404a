// Small direct file accessors for tests, independent of the code under test.
#pragma once

#include <filesystem>
#include <fstream>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The same, creating the folders above the file first.
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  write_text(path, text);
}

// `size` bytes of a fixed pseudo-random sequence chosen by `seed`.
inline std::string filler(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  for (auto& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

#ifndef _WIN32
// The metadata of `path` itself (a link is not followed).
inline struct stat stat_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}
#endif

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifndef _WIN32
// The permission bits of `path` itself (a link is not followed).
inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif
