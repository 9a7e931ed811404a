// The whole road of a user: sign in, a plan over a folder of every kind of
// file, runs (completed, unchanged, one file edited), the restore points
// listed, browsed and restored, the recovery phrase carried to a second
// profile, and the sign-out.
#include <sys/stat.h>

#include "e2e_support.h"
#include "ormavel/core/crypto/keys.h"
#include "ormavel/core/recovery/phrase.h"

namespace e2e {
namespace {

// What the plan keeps of the folder: all but the "*.tmp" files.
Tree kept_files(const fs::path& root) {
  Tree tree = capture(root);
  std::erase_if(tree, [](const auto& entry) { return entry.first.ends_with(".tmp"); });
  return tree;
}

// A folder with nested folders, an empty file, large random files, a
// compressible text, two files of one content, non-ASCII names, files the
// plan excludes and a read-only file.
Tree make_documents(const fs::path& root) {
  std::int64_t mtime = 1'600'000'000;
  auto put = [&](const char* name, std::string_view bytes) { put_file(root / name, bytes, mtime += 3600); };
  std::string text;
  for (int line = 1; text.size() < 300'000; ++line) {
    text += fmt::format("Line {}: the quarterly figures were checked twice before they went out.\n", line);
  }
  put("notes/2024/summary.txt", text);
  put("empty.txt", "");
  put("media/video.bin", filler(3'000'000, 1));
  put("media/archive.bin", filler(1'500'000, 2));
  put("copy-one.bin", filler(200'000, 3));
  put("notes/copy-two.bin", filler(200'000, 3));
  put("Přehľad účtov.txt", "Účty za máj a jún");
  put("日本語/ファイル.txt", "内容");
  put("deep/a/b/c/d/leaf.txt", "leaf");
  put("readonly.txt", "do not change");
  EXPECT_EQ(::chmod((root / "readonly.txt").c_str(), 0444), 0);
  put("build.tmp", "excluded");
  put("notes/draft.tmp", "excluded too");
  return kept_files(root);
}

// The key id of the PUT /keys/:key_id calls in the log, in order.
std::vector<std::string> escrowed_key_ids(const TwoPrograms& p) {
  std::vector<std::string> ids;
  for (const Logged& r : requests(p)) {
    if (r.method == "PUT" && r.route == "/keys/:key_id") ids.push_back(r.path.substr(r.path.rfind('/') + 1));
  }
  return ids;
}

TEST_F(EndToEnd, TheWholeRoadOfAUser) {
  // Signed in, the status shows the user.
  const json::Value status = parsed(p.call("GET", "/api/status").body);
  ASSERT_TRUE(status.find("user"));
  EXPECT_EQ(text(*status.find("user"), "email"), "user@example.test");
  EXPECT_TRUE(status.find("authenticated") && status.find("authenticated")->data == json::Value::Data(true));

  const fs::path documents = p.dir / "Documents";
  const Tree first = make_documents(documents);
  std::uint64_t files = 0, bytes = 0;
  for (const auto& [name, entry] : first) {
    files += !entry.folder;
    bytes += entry.bytes.size();
  }
  const std::string plan = create_plan(p, documents, R"("**/*.tmp")");
  ASSERT_FALSE(plan.empty());

  // The first run uploads every distinct chunk once and stores the text compressed.
  EXPECT_EQ(run_to_end(p, plan), "backup_completed") << json::to_text(json::Value(activities(p, 5)));
  const auto completed = activities(p, 1);
  const json::Value* params = completed.front().find("params");
  ASSERT_TRUE(params);
  EXPECT_EQ(text(*params, "files"), std::to_string(files));
  EXPECT_EQ(text(*params, "bytes"), std::to_string(bytes));
  json::Value view = plan_view(p, plan);
  EXPECT_EQ(text(view, "status"), "idle");
  EXPECT_EQ(number(view, "file_count"), files);
  EXPECT_EQ(number(view, "total_size"), bytes);
  EXPECT_FALSE(text(view, "last_backup").empty());
  const std::size_t chunks_after_first = stored_chunks(p);
  EXPECT_EQ(count(requests(p), "PUT", kStorageRoute), chunks_after_first);
  std::uint64_t plain = 0, stored = 0;
  const json::Value chunks = parsed(p.control("GET", "chunks", {}).body);
  ASSERT_TRUE(chunks.find("chunks") && chunks.find("chunks")->array());
  for (const json::Value& c : *chunks.find("chunks")->array()) {
    plain += number(c, "size");
    stored += number(c, "stored_size");
  }
  EXPECT_EQ(plain, bytes - 200'000) << "the second copy is stored once";
  EXPECT_LT(stored, plain - 250'000) << "the text is stored compressed";

  // Unchanged: skipped.
  EXPECT_EQ(run_to_end(p, plan), "backup_skipped");

  // One file edited in its middle: only the chunks around the edit travel.
  {
    std::string video = read_text(documents / "media/video.bin");
    video.replace(1'400'000, 64, std::string(64, 'E'));
    put_file(documents / "media/video.bin", video, 1'700'000'000);
  }
  const Tree second = kept_files(documents);
  ASSERT_EQ(p.control("DELETE", "requests", {}).status, 204);
  EXPECT_EQ(run_to_end(p, plan), "backup_completed");
  const std::size_t uploaded = count(requests(p), "PUT", kStorageRoute);
  EXPECT_EQ(uploaded, stored_chunks(p) - chunks_after_first);
  EXPECT_GE(uploaded, 1u);
  EXPECT_LE(uploaded, 3u);

  // The restore points, newest first; the newest browsed.
  const auto points = with_status(restore_points(p, plan), "completed");
  ASSERT_GE(points.size(), 2u);
  const std::string newest = points.front();
  const std::string oldest = points.back();
  const auto top = p.call("POST", "/api/snapshots/" + newest + "/browse", R"({"path":"/"})");
  ASSERT_EQ(top.status, 200) << top.body;
  EXPECT_NE(top.body.find(R"("name":"Documents")"), std::string::npos) << top.body;
  const auto inside = p.call("POST", "/api/snapshots/" + newest + "/browse", R"({"path":"/Documents"})");
  ASSERT_EQ(inside.status, 200) << inside.body;
  const json::Value listing = parsed(inside.body);
  ASSERT_TRUE(listing.array()) << inside.body;
  std::vector<std::string> names;
  for (const json::Value& e : *listing.array()) {
    names.push_back(text(e, "name"));
    const Entry* source = first.contains(text(e, "name")) ? &first.at(text(e, "name")) : nullptr;
    const json::Value* is_dir = e.find("is_dir");
    EXPECT_TRUE(is_dir && is_dir->data == json::Value::Data(source == nullptr)) << json::to_text(e);
    if (source) {
      EXPECT_EQ(number(e, "size"), source->bytes.size()) << json::to_text(e);
    }
  }
  // Folders first, then files, each by name.
  EXPECT_EQ(names, (std::vector<std::string>{"deep", "media", "notes", "日本語", "copy-one.bin", "empty.txt",
                                             "Přehľad účtov.txt", "readonly.txt"}))
      << inside.body;

  // Both points restored into fresh folders: the newer gives today's files, the older the first ones.
  EXPECT_EQ(restore(p, newest, "/Documents", p.dir / "restored-newest"), "restore_completed");
  const auto restore_ended = activities(p, 1);
  const json::Value* restored = restore_ended.front().find("params");
  ASSERT_TRUE(restored);
  EXPECT_EQ(text(*restored, "files"), std::to_string(files));
  EXPECT_EQ(capture(p.dir / "restored-newest" / "Documents"), second);
  EXPECT_EQ(restore(p, oldest, "/Documents", p.dir / "restored-oldest"), "restore_completed");
  EXPECT_EQ(capture(p.dir / "restored-oldest" / "Documents"), first);

  // The recovery phrase, taken to a second profile, gives the first profile's key.
  const auto escrowed = escrowed_key_ids(p);
  ASSERT_FALSE(escrowed.empty());
  const auto exported = p.call("GET", "/api/recovery-phrase");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const json::Value answer = parsed(exported.body);
  ASSERT_TRUE(answer.find("words") && answer.find("words")->array()) << exported.body;
  const json::Value& words = *answer.find("words");
  ASSERT_EQ(words.array()->size(), 24u);
  std::string phrase;
  for (const json::Value& w : *words.array()) phrase += (phrase.empty() ? "" : " ") + *w.string();
  const auto key = ormavel::core::recovery::key_from_recovery_phrase(phrase);
  ASSERT_TRUE(key);
  EXPECT_EQ(ormavel::core::crypto::cmk_id(*key), escrowed.front());

  // The second profile: the first signs out, the other account signs in.
  ASSERT_EQ(p.call("POST", "/api/auth/logout").status, 200);
  ASSERT_EQ(p.control("subscribers", R"({"type":"user","name":"Second","email":"second@example.test"})").status,
            200);
  sign_in(p);
  const json::Value second_status = parsed(p.call("GET", "/api/status").body);
  ASSERT_TRUE(second_status.find("user"));
  EXPECT_EQ(text(*second_status.find("user"), "email"), "second@example.test");
  const auto profiles = p.call("GET", "/api/profiles");
  // The sign-out took the first profile's entry off the list.
  EXPECT_EQ(profiles.body.find("user@example.test"), std::string::npos) << profiles.body;
  EXPECT_NE(profiles.body.find("second@example.test"), std::string::npos) << profiles.body;
  const auto imported = p.call("POST", "/api/recovery-phrase", R"({"phrase":")" + phrase + R"("})");
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(field(imported.body, "key_id"), escrowed.front());

  const auto logout = p.call("POST", "/api/auth/logout");
  EXPECT_EQ(logout.status, 200) << logout.body;
  EXPECT_NE(p.call("GET", "/api/status").body.find(R"("authenticated":false)"), std::string::npos);
}

}  // namespace
}  // namespace e2e
