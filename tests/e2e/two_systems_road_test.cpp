// One short road walked by the Linux daemon and by the Windows daemon under
// Wine, with the same driver: sign-in, a plan over a few hundred files, a
// completed and an unchanged run, a restore equal to the source, a link
// planted in a restore target refused, and every stored chunk opened with
// this build's codec and the key from the recovery phrase.
#include <algorithm>

#include "e2e_support.h"
#include "ormavel/core/chunking/codec.h"
#include "ormavel/core/crypto/digest.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/crypto/seal.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/recovery/phrase.h"

namespace e2e {
namespace {

namespace core = ormavel::core;

constexpr const char* kWine64 = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver64";

std::string quoted(std::string text) { return json::to_text(json::Value(std::move(text))); }

// A Linux path as a program in the prefix names it: below drive_c on C:,
// anything else on Z:, Wine's drive for /.
std::string windows_path(const fs::path& prefix, const fs::path& path) {
  const fs::path below = path.lexically_relative(prefix / "drive_c");
  std::string text = !below.empty() && *below.begin() != ".." ? "C:/" + below.generic_string()
                                                              : "Z:" + path.generic_string();
  std::ranges::replace(text, '/', '\\');
  return text;
}

// Twelve folders of 25 files, a few large enough for several chunks, one
// name outside ASCII, each file with a modification time of its own.
Tree make_folder(const fs::path& root) {
  std::int64_t mtime = 1'650'000'000;
  for (std::uint32_t n = 0; n < 300; ++n) {
    const std::size_t size = n % 50 == 7 ? 200'000 + n * 100 : 1'000 + (n * 7'919) % 12'000;
    const std::string folder = n / 25 == 3 ? "Přehľad" : fmt::format("folder-{:02}", n / 25);
    put_file(root / folder / fmt::format("file-{:03}.bin", n), filler(size, 1'000 + n), mtime += 61);
  }
  return capture(root);
}

// The plan's one folder at the top of the restore point: its path and name.
std::pair<std::string, std::string> top_folder(const TwoPrograms& p, const std::string& point) {
  const auto answer = p.call("POST", "/api/snapshots/" + point + "/browse", R"({"path":"/"})");
  const json::Value list = parsed(answer.body);
  if (!list.array() || list.array()->size() != 1) {
    ADD_FAILURE() << "not one folder at the top: " << answer.body;
    return {};
  }
  return {text(list.array()->front(), "path"), text(list.array()->front(), "name")};
}

std::string restore_into(const TwoPrograms& p, const std::string& point, const std::string& path,
                         const std::string& target) {
  const auto started = p.call("POST", "/api/restore",
                              fmt::format(R"({{"snapshot_id":{},"paths":[{}],"target_path":{}}})", quoted(point),
                                          quoted(path), quoted(target)));
  EXPECT_EQ(started.status, 202) << started.body;
  EXPECT_TRUE(wait_until_idle(p));
  return newest_activity(p);
}

core::crypto::Key key_from_phrase(const TwoPrograms& p) {
  const json::Value answer = parsed(p.call("GET", "/api/recovery-phrase").body);
  std::string phrase;
  const json::Value* words = answer.find("words");
  if (words && words->array()) {
    for (const json::Value& w : *words->array()) phrase += (phrase.empty() ? "" : " ") + *w.string();
  }
  auto key = core::recovery::key_from_recovery_phrase(phrase);
  EXPECT_TRUE(key) << "no recovery phrase";
  return key.value_or(core::crypto::Key{});
}

class TwoSystemsRoad : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!wine_env_.empty()) {
      if (p.daemon) p.daemon->kill_now();
      // The prefix's server and its services end before the folder goes.
      for (const char* how : {"-k", "-w"}) {
        Program(p.dir.path(), "wineserver", {kWineServer, how}, wine_env_).wait_exit(60s);
      }
    }
  }

  // A fresh prefix in the test's folder, and the daemon started through Wine's loader.
  void use_wine() {
    const fs::path prefix = p.dir / "wine";
    fs::create_directories(prefix / "home");
    // Wine reads host file names in the locale's character set: UTF-8, as the test writes them.
    wine_env_ = {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8", "WINEPREFIX=" + prefix.string(), "WINEDEBUG=-all",
                 "HOME=" + (prefix / "home").string(), "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d"};
    // The first command creates the prefix: the null display driver (no X server
    // here), and a crash writes its backtrace to the output instead of a dialog.
    write_text(p.dir / "prefix.reg",
               "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\n\"Graphics\"=\"null\"\n\n"
               "[HKEY_CURRENT_USER\\Software\\Wine\\WineDbg]\n\"ShowCrashDialog\"=dword:00000000\n");
    Program made(p.dir.path(), "wineboot", {kWine64, "reg", "import", windows_path(prefix, p.dir / "prefix.reg")},
                 wine_env_);
    ASSERT_EQ(made.wait_exit(180s), 0) << read_text(made.output());
    for (const char* how : {"-k", "-w"}) {
      Program(p.dir.path(), "wineserver", {kWineServer, how}, wine_env_).wait_exit(60s);
    }
    p.daemon_launcher = {kWine64};
    p.daemon_binary = ORMAVEL_WINDOWS_DAEMON;
    p.daemon_env = wine_env_;
    p.daemon_path = [prefix](const fs::path& path) { return windows_path(prefix, path); };
    root_ = prefix / "drive_c" / "road";
  }

  void walk(const char* bus) {
    p.extra_config = std::string(kSmallChunks);
    p.start(bus, "ormavel.e2e");
    ASSERT_FALSE(p.base.empty());
    sign_in(p);
    if (HasFatalFailure()) return;

    // Non-ASCII names above the top folder and in the restore target: the daemon keeps them UTF-8.
    const fs::path documents = root_ / "Ro\u010dn\u00edk" / "Documents";
    const Tree source = make_folder(documents);
    std::uint64_t bytes = 0;
    for (const auto& [name, entry] : source) bytes += entry.bytes.size();
    const auto created = p.call("POST", "/api/backup-sets",
                                fmt::format(R"({{"name":"Documents","paths":[{}],"exclude_patterns":[],)"
                                            R"("schedule_type":"manual","retention_days":30}})",
                                            quoted(p.daemon_path(documents))));
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string plan = field(created.body, "id");
    ASSERT_EQ(run_to_end(p, plan), "backup_completed") << json::to_text(json::Value(activities(p, 5)));
    EXPECT_EQ(run_to_end(p, plan), "backup_skipped");

    const auto points = with_status(restore_points(p, plan), "completed");
    ASSERT_EQ(points.size(), 1u);
    const auto [stored, label] = top_folder(p, points.front());
    ASSERT_EQ(label, "Documents");
    EXPECT_EQ(restore_into(p, points.front(), stored, p.daemon_path(root_ / "obnoven\u00e9")), "restore_completed")
        << json::to_text(json::Value(activities(p, 1)));
    EXPECT_EQ(capture(root_ / "obnoven\u00e9" / label), source);

    // A folder of the target that links outside: refused, nothing written there.
    // (Wine makes no junction itself, FSCTL_SET_REPARSE_POINT being unsupported
    // and CreateSymbolicLinkW a no-op; it shows a link to a folder as a reparse point.)
    const fs::path outside = p.dir / "outside";
    write_file(outside / "kept.txt", "kept");
    fs::create_directories(root_ / "planted");
    fs::create_directory_symlink(outside, root_ / "planted" / label);
    EXPECT_EQ(restore_into(p, points.front(), stored, p.daemon_path(root_ / "planted")), "restore_failed");
    const auto failed = activities(p, 1);
    const json::Value* params = failed.empty() ? nullptr : failed.front().find("params");
    ASSERT_TRUE(params);
    // Refused by the link check of the target's folders, or of the paths below it.
    const std::string error = text(*params, "error");
    EXPECT_TRUE(error == "Restore destination contains a reparse point" ||
                error == "Server returned a restore path outside the target directory")
        << error;
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(read_text(outside / "kept.txt"), "kept");

    // Every stored chunk opens with this build's codec and hashes to its name;
    // together they hold every byte of the folder (no two files share content).
    const core::crypto::Key key = key_from_phrase(p);
    const json::Value chunks = parsed(p.control("GET", "chunks", {}).body);
    ASSERT_TRUE(chunks.find("chunks") && chunks.find("chunks")->array());
    std::uint64_t plain_bytes = 0;
    for (const json::Value& chunk : *chunks.find("chunks")->array()) {
      const std::string hash = text(chunk, "hash");
      const std::string body = p.control("GET", "chunks/" + hash, {}).body;
      const auto digest = core::from_hex(hash);
      ASSERT_TRUE(digest && body.size() > core::crypto::kNonceSize) << hash;
      const std::span<const std::uint8_t> sealed(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
      const auto opened = core::crypto::open_chunk(core::crypto::derive_chunk_key(key, *digest).bytes(),
                                                   sealed.first(core::crypto::kNonceSize),
                                                   sealed.subspan(core::crypto::kNonceSize));
      ASSERT_TRUE(opened) << hash;
      const auto plain = core::chunking::decode_chunk(*opened, number(chunk, "size"), hash,
                                                      core::chunking::kRestoreDecodeLimit);
      ASSERT_TRUE(plain) << hash << ": " << plain.error().message();
      EXPECT_EQ(core::crypto::sha256_hex(*plain), hash);
      plain_bytes += plain->size();
    }
    EXPECT_EQ(plain_bytes, bytes);
  }

  TwoPrograms p;
  fs::path root_ = p.dir / "road";
  std::vector<std::string> wine_env_;
};

TEST_F(TwoSystemsRoad, OnLinux) {
  const char* bus = TwoPrograms::session_bus();
  if (bus == nullptr) GTEST_SKIP() << "no session bus for the secure store";
  walk(bus);
}

TEST_F(TwoSystemsRoad, UnderWine) {
  if (!fs::exists(ORMAVEL_WINDOWS_DAEMON)) {
    GTEST_SKIP() << "no " << ORMAVEL_WINDOWS_DAEMON << " (the Windows build in build-windows/ makes it)";
  }
  if (!fs::exists(kWine64)) GTEST_SKIP() << "no " << kWine64 << " (scripts/setup installs Wine)";
  use_wine();
  if (HasFatalFailure()) return;
  // The Windows daemon keeps its secrets in Credential Manager, not on the bus.
  walk("unused");
}

}  // namespace
}  // namespace e2e
