// Helpers shared by the store tests: a data directory in a temporary folder,
// file reading and writing, a listing of a folder's entries, and secure-store
// entries in memory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <set>
#include <string>
#include <vector>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "ormavel/platform/memory_secure_store.h"
#include "store/secret_entries.h"
#include "store/state_error.h"
#include "store/store_config.h"
#include "store/store_io.h"
#include "file_probe.h"
#include "scoped_env.h"
#include "test_dir.h"

namespace ormavel::daemon::store::testing {

namespace fs = std::filesystem;

// The daemon's secure-store entries on an in-memory store, with a look at the
// stored texts by entry name.
class MemorySecrets : public SecretEntries {
 public:
  explicit MemorySecrets(std::string service_name = "memory.ormavel.test")
      : MemorySecrets(std::make_shared<platform::MemorySecureStore>(), std::move(service_name)) {}

  // The store beneath, for failures and call counts.
  platform::MemorySecureStore& memory() const { return *memory_; }
  // The stored text of an entry ("cmk", "tokens-<profile>" …), as a backend holds it.
  std::optional<std::string> stored_value(std::string_view entry) const {
    return memory_->stored_secret(target_name(entry));
  }
  // Puts any text into an entry, bypassing the encodings (a damaged entry).
  void put_stored_value(std::string_view entry, std::string text) const {
    memory_->put_stored_secret(target_name(entry), std::move(text));
  }

 private:
  MemorySecrets(std::shared_ptr<platform::MemorySecureStore> memory, std::string service_name)
      : SecretEntries(memory, std::move(service_name)), memory_(std::move(memory)) {}

  std::shared_ptr<platform::MemorySecureStore> memory_;
};

// A data directory inside a fresh temporary folder; the environment's
// ORMAVEL_DATA_DIR is cleared so the configuration decides.
struct DataDirFixture {
  TestDir tmp;
  Config config;
  DataDirFixture() {
    unset_env_var("ORMAVEL_DATA_DIR");
    config.daemon.data_dir = tmp.path() / "data";
  }
  fs::path data() const { return tmp.path() / "data"; }
  fs::path profile(const std::string& key) const { return data() / "subscribers" / key; }
};

// A configuration for which no data directory can be found: no configured
// folder and, while it lives, no HOME or XDG_CONFIG_HOME to find the
// application folder from. Converts to the configuration.
class NoDataDir {
 public:
  NoDataDir() {
    unset_env_var("ORMAVEL_DATA_DIR");
    for (auto& [name, value] : saved_) {
      if (const char* v = std::getenv(name)) value = v;
      unset_env_var(name);
    }
  }
  NoDataDir(const NoDataDir&) = delete;
  NoDataDir& operator=(const NoDataDir&) = delete;
  ~NoDataDir() {
    for (auto& [name, value] : saved_) {
      if (value) set_env_var(name, value->c_str());
    }
  }
  operator const Config&() const { return config_; }

 private:
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}};
  Config config_;
};

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

#ifndef _WIN32
inline unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
#endif

inline std::string fixture_text(const std::string& name) {
  return read_file(fs::path(ORMAVEL_SOURCE_DIR) / "daemon/tests/fixtures/store" / name);
}

}  // namespace ormavel::daemon::store::testing

namespace ormavel::daemon::store::testing {

// Every regular file below `root` (relative path → content), for comparing
// whole trees before and after an operation.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = read_file(it->path());
  }
  return files;
}

}  // namespace ormavel::daemon::store::testing

namespace ormavel::daemon::store::testing {

// One row of a reading table: the record read, or (no `expected`) a Parse error.
template <class T>
void expect_load(const char* name, const std::expected<T, StateError>& loaded, const std::optional<T>& expected) {
  if (expected) {
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().message();
    EXPECT_EQ(*loaded, *expected) << name;
  } else {
    ASSERT_FALSE(loaded) << name;
    EXPECT_TRUE(loaded.error().template is<StateError::Parse>()) << name << ": " << loaded.error().message();
  }
}

// A store writer that writes the first `good` files as the store does, then
// fails each further write with the next of `errors` (the last one repeating).
inline StoreFileWriter writer_failing_after(std::size_t good, std::vector<IoError> errors) {
  auto calls = std::make_shared<std::size_t>(0);
  return [=](const fs::path& path, std::string_view text) -> std::expected<void, IoError> {
    const std::size_t call = (*calls)++;
    if (call < good) return save_store_text(path, text);
    return std::unexpected(errors[std::min(call - good, errors.size() - 1)]);
  };
}

}  // namespace ormavel::daemon::store::testing
