#include "embed.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace ormavel::ui::embed {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when the start tag's attribute list names `src` (as a whole attribute name).
bool has_src_attribute(std::string_view tag) {
  std::string attributes = lower(tag);
  for (std::size_t at = attributes.find("src"); at != std::string::npos; at = attributes.find("src", at + 1)) {
    bool starts = at > 0 && (std::isspace(static_cast<unsigned char>(attributes[at - 1])) != 0);
    std::size_t after = at + 3;
    bool ends = after >= attributes.size() || attributes[after] == '=' ||
                std::isspace(static_cast<unsigned char>(attributes[after])) != 0 || attributes[after] == '>' ||
                attributes[after] == '/';
    if (starts && ends) return true;
  }
  return false;
}

std::string literal_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 5);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}{}", static_cast<unsigned>(static_cast<unsigned char>(bytes[i])),
                   (i % 24 == 23) ? ",\n" : ",");
  }
  return out;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      fmt::format_to(std::back_inserter(out), "\\{:03o}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool is_script_key(std::string_view key) { return ends_with(key, ".js") || ends_with(key, ".mjs"); }

std::string hash_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
  unsigned char base64[64];
  int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)));
}

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  const std::string folded = lower(html);
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    std::string_view tag = html.substr(at + 7, tag_end - at - 7);
    if (!has_src_attribute(tag)) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 8;
  }
  return scripts;
}

std::expected<std::vector<EmbeddedFile>, std::string> collect_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return std::unexpected(fmt::format("{}: not a folder", folder.string()));
  std::vector<EmbeddedFile> files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in && !in.eof()) return std::unexpected(fmt::format("{}: cannot be read", it->path().string()));
    EmbeddedFile file;
    file.key = "/" + std::filesystem::relative(it->path(), folder).generic_string();
    file.bytes = std::move(content).str();
    std::size_t bound = BrotliEncoderMaxCompressedSize(file.bytes.size());
    file.brotli.resize(bound == 0 ? 16 : bound);
    std::size_t compressed = file.brotli.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, file.bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(file.bytes.data()), &compressed,
                               reinterpret_cast<std::uint8_t*>(file.brotli.data()))) {
      return std::unexpected(fmt::format("{}: cannot be compressed", it->path().string()));
    }
    file.brotli.resize(compressed);
    if (ends_with(file.key, ".html")) {
      for (std::string_view script : inline_scripts(file.bytes)) file.inline_script_hashes.push_back(hash_source(script));
    }
    files.push_back(std::move(file));
  }
  if (ec) return std::unexpected(fmt::format("{}: {}", folder.string(), ec.message()));
  std::sort(files.begin(), files.end(), [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.key < b.key; });
  return files;
}

std::string table_source(const std::vector<EmbeddedFile>& files) {
  std::string out =
      "// Generated by ormavel-embed; do not edit.\n"
      "#include \"shell/asset_table.h\"\n\n"
      "namespace ormavel::ui {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "// {}\nconstexpr std::uint8_t kData{}[] = {{\n{}}};\n", files[i].key, i,
                   literal_bytes(files[i].brotli));
    if (!files[i].inline_script_hashes.empty()) {
      fmt::format_to(std::back_inserter(out), "constexpr std::string_view kInline{}[] = {{", i);
      for (const std::string& hash : files[i].inline_script_hashes) fmt::format_to(std::back_inserter(out), "{}, ", cpp_string(hash));
      out += "};\n";
    }
  }
  out += "\nconstexpr EmbeddedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string inline_span = files[i].inline_script_hashes.empty() ? "{}" : fmt::format("kInline{}", i);
    fmt::format_to(std::back_inserter(out), "    {{{}, kData{}, {}, {}}},\n", cpp_string(files[i].key), i,
                   files[i].bytes.size(), inline_span);
  }
  out += "};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  std::size_t scripts = 0;
  for (const EmbeddedFile& file : files) {
    if (!is_script_key(file.key)) continue;
    fmt::format_to(std::back_inserter(out), "    {},\n", cpp_string(hash_source(file.bytes)));
    ++scripts;
  }
  if (scripts == 0) out += "    \"\",\n";
  out += "};\n\n}  // namespace\n\n";
  fmt::format_to(std::back_inserter(out),
                 "const AssetTable& embedded_asset_table() {{\n"
                 "  static const AssetTable table{{kAssets, std::span<const std::string_view>(kScriptHashes, {})}};\n"
                 "  return table;\n}}\n\n}}  // namespace ormavel::ui\n",
                 scripts);
  return out;
}

}  // namespace ormavel::ui::embed
