// Puts into a running simulator what a finished backup of a folder leaves in
// the cloud: a signed-in device, the master key in the key store, a backup set,
// its chunks cut, encoded and sealed as the backup engine does, stored, and one
// completed restore point with its manifest. Restore tests start from there.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ormavel/cloudsim/cloud_sim.h"
#include "ormavel/core/chunking/chunker.h"
#include "ormavel/core/crypto/key.h"

namespace ormavel::cloudsim {

struct FixtureOptions {
  std::string set_name = "Documents";
  // Small sizes, so that a small test folder gives several chunks.
  core::chunking::Chunker chunker{64, 256, 1024};
  bool compress = true;
  int compression_level = 3;
};

struct BuiltFixture {
  std::string device_id;
  std::string access_token;
  std::string refresh_token;
  std::string key_id;  // the master key's id
  std::string backup_set_id;
  std::string snapshot_id;
  std::vector<api::ManifestFile> manifest;  // paths relative to the folder, with a leading "/"
};

// Fails with a text naming the step that failed (a file that cannot be read,
// a refusal of the model).
std::expected<BuiltFixture, std::string> build_restore_fixture(CloudSim& sim,
                                                               const std::filesystem::path& folder,
                                                               const core::crypto::Key& master_key,
                                                               const FixtureOptions& options = {});

}  // namespace ormavel::cloudsim
