// Reading and writing of the configuration's TOML text. toml++ parses the
// document and quotes strings; the layout of the written file is fixed, so it
// is laid out here line by line.
#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "ormavel/core/config/config.h"
#include "ormavel/core/encoding.h"
#include "ormavel/core/utf8_path.h"

namespace ormavel::core::config {
namespace {

namespace fs = std::filesystem;

// A pointer to one member of R. The alternative held decides how read_value converts a TOML node
// into the member and how write_table renders it.
template <class R>
using Member = std::variant<std::string R::*, std::optional<std::string> R::*,
                            std::optional<fs::path> R::*, std::uint64_t R::*, std::uint16_t R::*,
                            std::int32_t R::*, bool R::*>;

// One key of a table; a table's fields are listed in declaration order, which
// is both the order of the written file and the order of the array form.
template <class R>
struct Field {
  std::string_view name;
  Member<R> member;
};

const std::array<Field<ServerConfig>, 4> kServerFields{{
    {"api_url", &ServerConfig::api_url},
    {"storage_url", &ServerConfig::storage_url},
    {"timeout_seconds", &ServerConfig::timeout_seconds},
    {"verify_tls", &ServerConfig::verify_tls},
}};

const std::array<Field<DaemonConfig>, 5> kDaemonFields{{
    {"bind_address", &DaemonConfig::bind_address},
    {"port", &DaemonConfig::port},
    {"data_dir", &DaemonConfig::data_dir},
    {"auto_start", &DaemonConfig::auto_start},
    {"background_mode", &DaemonConfig::background_mode},
}};

const std::array<Field<BackupConfig>, 8> kBackupFields{{
    {"chunk_size_bytes", &BackupConfig::chunk_size_bytes},
    {"max_concurrent_uploads", &BackupConfig::max_concurrent_uploads},
    {"max_concurrent_downloads", &BackupConfig::max_concurrent_downloads},
    {"bandwidth_limit_bps", &BackupConfig::bandwidth_limit_bps},
    {"compression_enabled", &BackupConfig::compression_enabled},
    {"compression_level", &BackupConfig::compression_level},
    {"scan_interval_seconds", &BackupConfig::scan_interval_seconds},
    {"temp_dir", &BackupConfig::temp_dir},
}};

const std::array<Field<LoggingConfig>, 5> kLoggingFields{{
    {"level", &LoggingConfig::level},
    {"log_to_file", &LoggingConfig::log_to_file},
    {"log_file", &LoggingConfig::log_file},
    {"max_log_size_bytes", &LoggingConfig::max_log_size_bytes},
    {"max_log_files", &LoggingConfig::max_log_files},
}};

// TOML integers are signed 64-bit, so that is also the ceiling of unsigned keys.
constexpr std::int64_t kTomlIntegerMax = std::numeric_limits<std::int64_t>::max();

// Continuation bytes have the form 10xxxxxx; every other byte starts a code point.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts code points by skipping continuation bytes; "añb" is 4 bytes and gives 3.
std::size_t count_code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

std::string_view source_line(std::string_view text, std::size_t line) {
  for (std::size_t current = 1; current < line; ++current) {
    std::size_t next = text.find('\n');
    if (next == std::string_view::npos) return {};
    text.remove_prefix(next + 1);
  }
  text = text.substr(0, text.find('\n'));
  // Dropping a trailing CR keeps CRLF files from printing it inside the report.
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// "line L, column C: problem", then the line itself with the span marked below it.
std::string report(std::string_view text, const toml::source_region& where, std::string_view problem) {
  const std::size_t line = where.begin.line;
  // Columns are 1-based, so 0 is raised to 1 and the marker still has a start.
  const std::size_t column = std::max<std::size_t>(where.begin.column, 1);
  std::string_view source = source_line(text, line);

  std::string marker;
  std::size_t prefix_bytes = 0;
  // Tabs stay tabs, so the marker lines up under the span whatever the tab width.
  for (std::size_t taken = 0; taken + 1 < column && prefix_bytes < source.size(); ++taken) {
    marker.push_back(source[prefix_bytes] == '\t' ? '\t' : ' ');
    do {
      ++prefix_bytes;
    } while (prefix_bytes < source.size() && is_continuation_byte(source[prefix_bytes]));
  }
  std::size_t width = 1;
  // A span from column 5 to 9 on one line gives 4 carets. A span running onto later lines marks
  // the rest of the first line, and otherwise one caret is shown.
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    width = where.end.column - where.begin.column;
  } else if (where.end.line > where.begin.line) {
    width = std::max<std::size_t>(count_code_points(source.substr(prefix_bytes)), 1);
  }
  marker.append(width, '^');

  const std::string number = std::to_string(line);
  return fmt::format("line {}, column {}: {}\n{} | {}\n{} | {}", line, column, problem, number, source,
                     std::string(number.size(), ' '), marker);
}

// Integers and booleans show their value, so a bad port reads "found the integer 70000".
std::string found_text(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return fmt::format("the integer {}", node.as_integer()->get());
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return fmt::format("the boolean {}", node.as_boolean()->get());
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::array: return "an array";
    case toml::node_type::table: return "a table";
    default: return "a value";
  }
}

// Converts the present values of a document and remembers the fault that
// comes first in the text, so the report names what a reader meets first.
class Reader {
 public:
  // Only a view of the text is kept, so the text must outlive the Reader because error() reads
  // lines from it.
  explicit Reader(std::string_view text) : text_(text) {}

  // A missing table or key leaves out's value in place, and unknown keys are ignored. A bad value
  // records a fault but reading goes on, so the caller must check error() afterwards.
  template <class R, std::size_t N>
  void read_table(const toml::table& root, std::string_view name, std::string_view record,
                  const std::array<Field<R>, N>& fields, R& out) {
    const toml::node* node = root.get(name);
    if (node == nullptr) return;
    if (const toml::table* table = node->as_table()) {
      for (const Field<R>& field : fields) {
        if (const toml::node* value = table->get(field.name)) read_value(*value, name, field, out);
      }
    } else if (const toml::array* array = node->as_array()) {
      // The array form gives the keys in declaration order; surplus elements are skipped.
      for (std::size_t i = 0; i < std::min(array->size(), N); ++i) {
        read_value(*array->get(i), name, fields[i], out);
      }
    } else {
      fault(node->source(), fmt::format("invalid type for `{}`: found {}, expected a table ({})", name,
                                        found_text(*node), record));
    }
  }

  // Empty when every present value converted; otherwise a Parse error built from the earliest
  // fault only.
  std::optional<ConfigError> error() const {
    if (!fault_) return std::nullopt;
    return ConfigError::parse(report(text_, fault_->where, fault_->problem));
  }

 private:
  // The place and text of one fault; only the earliest one is held.
  struct Fault {
    toml::source_region where;
    std::string problem;
  };

  template <class R>
  void read_value(const toml::node& node, std::string_view table, const Field<R>& field, R& out) {
    // The dotted key, such as "server.port", names the value in messages even when it came from
    // the array form.
    const std::string key = fmt::format("{}.{}", table, field.name);
    auto wrong = [&](std::string_view expected) {
      fault(node.source(),
            fmt::format("invalid value for `{}`: found {}, expected {}", key, found_text(node), expected));
    };
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(out.*member)>;
          if constexpr (std::is_same_v<T, bool>) {
            if (auto* b = node.as_boolean()) out.*member = b->get();
            else wrong("a boolean");
          } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>) {
            // A string also fills an optional string, which then holds a value.
            if (auto* s = node.as_string()) out.*member = s->get();
            else wrong("a string");
          } else if constexpr (std::is_same_v<T, std::optional<fs::path>>) {
            if (auto* s = node.as_string()) out.*member = path_from_utf8(s->get());
            else wrong("a string");
          } else {
            // The accepted range follows the member's type, so a uint16_t accepts 0 to 65535 and
            // 70000 fails. A uint64_t stops at the TOML ceiling rather than at its own maximum.
            constexpr std::int64_t min = std::numeric_limits<T>::min();
            constexpr std::int64_t max = std::is_same_v<T, std::uint64_t>
                                             ? kTomlIntegerMax
                                             : static_cast<std::int64_t>(std::numeric_limits<T>::max());
            const std::string expected = fmt::format("an integer from {} to {}", min, max);
            const auto* i = node.as_integer();
            // On failure the member keeps its previous value.
            if (i == nullptr || i->get() < min || i->get() > max) wrong(expected);
            else out.*member = static_cast<T>(i->get());
          }
        },
        field.member);
  }

  // The earliest start wins, by line and then by column. On a tie the fault recorded first stays.
  void fault(const toml::source_region& where, std::string problem) {
    auto before = [](const toml::source_position& a, const toml::source_position& b) {
      return a.line < b.line || (a.line == b.line && a.column < b.column);
    };
    if (!fault_ || before(where.begin, fault_->where.begin)) fault_ = Fault{where, std::move(problem)};
  }

  std::string_view text_;
  std::optional<Fault> fault_;
};

// Non-UTF-8 text is refused before toml++ sees it. allow_unicode_strings writes non-ASCII
// characters as themselves rather than as escapes.
std::expected<std::string, ConfigError> quoted(std::string_view text, std::string_view key) {
  if (!is_valid_utf8(text)) {
    return std::unexpected(ConfigError::serialize(fmt::format("`{}` is not valid UTF-8", key)));
  }
  std::ostringstream out;
  out << toml::toml_formatter{toml::value<std::string>{std::string(text)},
                              toml::format_flags::allow_unicode_strings};
  return out.str();
}

// Appends one [name] section, with a blank line before every section but the first. An absent
// optional writes no line, so reading the file back leaves that member as a default-constructed
// record has it.
template <class R, std::size_t N>
std::expected<void, ConfigError> write_table(std::string& out, std::string_view name,
                                             const std::array<Field<R>, N>& fields, const R& record) {
  if (!out.empty()) out += '\n';
  out += fmt::format("[{}]\n", name);
  for (const Field<R>& field : fields) {
    const std::string key = fmt::format("{}.{}", name, field.name);
    std::expected<std::optional<std::string>, ConfigError> value = std::visit(
        [&](auto member) -> std::expected<std::optional<std::string>, ConfigError> {
          using T = std::remove_cvref_t<decltype(record.*member)>;
          const T& v = record.*member;
          if constexpr (std::is_same_v<T, bool>) {
            return std::string(v ? "true" : "false");
          } else if constexpr (std::is_same_v<T, std::string>) {
            return quoted(v, key);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            if (!v) return std::nullopt;
            return quoted(*v, key);
          } else if constexpr (std::is_same_v<T, std::optional<fs::path>>) {
            if (!v) return std::nullopt;
            // On Windows a path that is not well-formed UTF-16 has no UTF-8 form and u8string() throws.
            std::u8string text;
            try {
              text = v->u8string();
            } catch (const std::exception&) {
              return std::unexpected(ConfigError::serialize(fmt::format("`{}` is not valid UTF-8", key)));
            }
            return quoted({reinterpret_cast<const char*>(text.data()), text.size()}, key);
          } else {
            if constexpr (std::is_same_v<T, std::uint64_t>) {
              // A value above the signed 64-bit maximum, such as 2^63, has no TOML form and is
              // refused.
              if (v > static_cast<std::uint64_t>(kTomlIntegerMax)) {
                return std::unexpected(ConfigError::serialize(
                    fmt::format("`{}` = {} is above the largest TOML integer {}", key, v, kTomlIntegerMax)));
              }
            }
            return fmt::format("{}", v);
          }
        },
        field.member);
    // The first failing key stops the section; out then keeps partial text, which config_to_toml
    // drops.
    if (!value) return std::unexpected(value.error());
    if (*value) out += fmt::format("{} = {}\n", field.name, **value);
  }
  return {};
}

}  // namespace

// Syntax errors come from toml++'s exception and are reported at its position. Conversion faults
// are gathered over all four tables, and the one earliest in the text is reported. The result is
// not yet validated.
std::expected<Config, ConfigError> parse_config_toml(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(ConfigError::parse(report(text, e.source(), e.description())));
  }
  Config config;
  Reader reader(text);
  reader.read_table(root, "server", "ServerConfig", kServerFields, config.server);
  reader.read_table(root, "daemon", "DaemonConfig", kDaemonFields, config.daemon);
  reader.read_table(root, "backup", "BackupConfig", kBackupFields, config.backup);
  reader.read_table(root, "logging", "LoggingConfig", kLoggingFields, config.logging);
  if (auto error = reader.error()) return std::unexpected(*error);
  return config;
}

// Sections come out in the fixed order server, daemon, backup, logging, and any failure returns an
// error instead of the text.
std::expected<std::string, ConfigError> config_to_toml(const Config& config) {
  std::string out;
  if (auto r = write_table(out, "server", kServerFields, config.server); !r) return std::unexpected(r.error());
  if (auto r = write_table(out, "daemon", kDaemonFields, config.daemon); !r) return std::unexpected(r.error());
  if (auto r = write_table(out, "backup", kBackupFields, config.backup); !r) return std::unexpected(r.error());
  if (auto r = write_table(out, "logging", kLoggingFields, config.logging); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace ormavel::core::config
