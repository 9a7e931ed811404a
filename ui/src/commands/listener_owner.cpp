/*
 * Decides whether the loopback listeners on one TCP port all belong to one user, using the text of
 * the kernel's IPv4 and IPv6 socket tables. loopback_listeners_owned_by runs scan over each table
 * with two shared counters. scan splits each row into words and keeps rows that are listening, on
 * the port, and on an address that accepts loopback. It counts those kept rows whose uid column
 * differs from the user. The answer needs at least one match across both tables and no foreign
 * owner.
 */
#include "commands/listener_owner.h"

#include <charconv>
#include <string>
#include <vector>

namespace ormavel::ui {
namespace {

// The state column value of a listening row, compared as text, so it must equal the table's two
// upper-case hex digits exactly.
constexpr std::string_view kListen = "0A";

// Splits on runs of spaces and tabs; leading, trailing and repeated separators give no empty
// words, so the column indexes used by scan stay fixed.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) out.push_back(line.substr(start, pos - start));
  }
  return out;
}

template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  // The whole text must parse. An empty text, a sign, trailing bytes or a value too large for T
  // all fail; for example "10000" in hex overflows std::uint16_t and is rejected.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address in host (little-endian) order.
bool v4_word_accepts_loopback(std::string_view hex) {
  std::uint32_t word = 0;
  if (hex.size() != 8 || !parse_number(hex, word, 16)) return false;
  return word == 0 || (word & 0xffu) == 127;
}

bool v6_accepts_loopback(std::string_view hex) {
  if (hex.size() != 32) return false;
  std::uint32_t w[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (!parse_number(hex.substr(static_cast<std::size_t>(i) * 8, 8), w[i], 16)) return false;
  }
  const bool wildcard = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
  // ::1 ends with the bytes 00 00 00 01, which the last word prints as "01000000".
  const bool loopback = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0x01000000u;
  const bool mapped_v4 = w[0] == 0 && w[1] == 0 && w[2] == 0xffff0000u && (w[3] & 0xffu) == 127;
  return wildcard || loopback || mapped_v4;
}

// Counts the matching listeners and how many of them belong to someone else.
void scan(std::string_view table, bool v6, std::uint16_t port, unsigned uid, int& matching, int& foreign) {
  // With no newline at all, pos is npos and no row is read.
  std::size_t pos = table.find('\n');  // the first line is the column heading
  while (pos != std::string_view::npos && pos < table.size()) {
    const std::size_t start = pos + 1;
    pos = table.find('\n', start);
    const auto line = table.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    const auto cols = words(line);
    // cols[1] is the local address and cols[7] is the uid, so rows with fewer than eight words are
    // skipped.
    if (cols.size() < 8 || cols[3] != kListen) continue;
    const auto local = cols[1];
    const auto colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::uint16_t row_port = 0;
    // The port is hex after the colon: "0100007F:1F90" gives 0x1F90 = 8080.
    if (!parse_number(local.substr(colon + 1), row_port, 16) || row_port != port) continue;
    const auto address = local.substr(0, colon);
    if (!(v6 ? v6_accepts_loopback(address) : v4_word_accepts_loopback(address))) continue;
    ++matching;
    unsigned row_uid = 0;
    // A uid that does not parse counts as foreign, so a bad row can only turn the answer false.
    if (!parse_number(cols[7], row_uid, 10) || row_uid != uid) ++foreign;
  }
}

}  // namespace

bool loopback_listeners_owned_by(std::string_view tcp_table, std::string_view tcp6_table, std::uint16_t port,
                                 unsigned uid) {
  int matching = 0;
  int foreign = 0;
  scan(tcp_table, false, port, uid, matching, foreign);
  scan(tcp6_table, true, port, uid, matching, foreign);
  // When nothing listens on the port, matching stays 0 and the answer is false.
  return matching > 0 && foreign == 0;
}

}  // namespace ormavel::ui
