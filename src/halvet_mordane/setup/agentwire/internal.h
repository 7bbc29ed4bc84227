#pragma once

// Shared by the set-up writer's files only.

#include <exception>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/journalkit/journalkit.h"

namespace halvet_mordane::setup::detail {

journalkit::Logger& logger();

// A warning with the exception being handled written under it (call it inside a catch block).
template <typename... Args>
void warn_with_trace(std::string_view format, const Args&... args) {
  logger().log_message(journalkit::Level::warning,
                       journalkit::format_printf(format, {journalkit::make_printf_arg(args)...}),
                       std::current_exception());
}

// Whether the exception being handled is an operating-system refusal of access.
bool is_permission_error(const std::exception& error);

// Writes `content` to `path` below `project_root` atomically, refusing a symbolic link among the
// directories from the root down (a committed link must not carry the write out of the project).
void write_project_file(const std::filesystem::path& project_root, const std::filesystem::path& path,
                        std::string_view content);

// Text decoded from `bytes` (invalid sequences become U+FFFD) and whether it was valid UTF-8.
struct DecodedText {
  std::string text;
  bool valid = true;
};
DecodedText decode_text(std::string_view bytes);

// lines[begin, end) joined with line feeds, none after the last.
std::string join_lines(const std::vector<std::string>& lines, std::size_t begin, std::size_t end);

// --- JSON with comments ---------------------------------------------------------------------------

// `text` with its comments and trailing commas overwritten by spaces (line ends kept) and a leading
// byte-order mark blanked, so that it is plain JSON in which every offset is the same as in `text`;
// nullopt when a string or a block comment is never closed.
std::optional<std::string> blank_jsonc(std::string_view text);

// `text` with the member `name`: `value` added as the last member of the object that opens at `open`
// in `blanked` (blank_jsonc of `text`). Every other byte stays as it was, comments included; the new
// member takes the indentation of its neighbours.
std::string insert_jsonc_member(std::string_view text, std::string_view blanked, std::size_t open,
                                const std::string& name, const nlohmann::ordered_json& value);

// Where the value of the member `name` of the object that opens at `open` in `blanked` starts, or
// nullopt when the object has no such member.
std::optional<std::size_t> jsonc_member_value(std::string_view blanked, std::size_t open,
                                              const std::string& name);

// Offset of the first byte of the top-level value in `blanked`.
std::size_t jsonc_value_start(std::string_view blanked);

// --- TOML ------------------------------------------------------------------------------------------

// What a TOML file holds of one server table [<table>.<name>].
struct TomlServerScan {
  bool valid = true;            // every string, array and inline table is closed
  bool present = false;         // some header or key defines <table>.<name> or something below it
  bool canonical = false;       // it is exactly one [<table>.<name>] table with `expected` as its keys
  bool table_is_value = false;  // <table> is assigned a value or an array of tables: no header fits
  std::string newline = "\n";   // the file's line end
};

// Scans `text` for the server table `name` under `table`, comparing it with `expected` (an object of
// strings and arrays of strings).
TomlServerScan scan_toml_server(std::string_view text, const std::string& table, const std::string& name,
                                const nlohmann::ordered_json& expected);

// The TOML table [<table>.<name>] holding `entry`'s members (strings and arrays of strings), with
// `newline` after every line.
std::string render_toml_server(const std::string& table, const std::string& name,
                               const nlohmann::ordered_json& entry, std::string_view newline = "\n");
// The same entry as one member of an inline table: name = { ... }.
std::string render_toml_inline_server(const std::string& name, const nlohmann::ordered_json& entry);

}  // namespace halvet_mordane::setup::detail
