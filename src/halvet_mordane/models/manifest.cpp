/*
 * Converts the metadata record of a branch index to and from JSON and keeps it in a file. Saving
 * goes through to_dict, the JSON writer and write_all; loading goes through read_all, a UTF-8
 * check, the JSON parser and from_dict. The small helpers at the top each fetch one key and check
 * its type, so that an error names the key at fault.
 */
#include "halvet_mordane/models/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::models {

namespace {

using nlohmann::ordered_json;
namespace timefmt = utils::timefmt;

// Returns a reference into `data`, valid only while that object lives and is not changed. A key
// that is present with a null value counts as found, and is refused later by the caller's type
// check.
const ordered_json& require(const ordered_json& data, const std::string& key) {
  const auto found = data.find(key);
  if (found == data.end()) throw utils::KeyError(key);
  return *found;
}

// Marked noreturn so that to_count may end with this call and no return statement.
[[noreturn]] void wrong_type(const std::string& key, std::string_view expected, const ordered_json& value) {
  throw utils::TypeError("Manifest key '" + key + "' must be " + std::string(expected) + ", got " +
                         value.type_name());
}

std::string text_value(const ordered_json& data, const std::string& key) {
  const ordered_json& value = require(data, key);
  if (!value.is_string()) wrong_type(key, "a string", value);
  return value.get<std::string>();
}

// The text is parsed through a reference, without copying the string.
timefmt::DateTime time_value(const ordered_json& data, const std::string& key) {
  const ordered_json& value = require(data, key);
  if (!value.is_string()) wrong_type(key, "an ISO 8601 string", value);
  return timefmt::fromisoformat(value.get_ref<const std::string&>());
}

// The JSON library may hold an integer as signed or unsigned. Only the unsigned form can exceed
// the int64 range, so only it is compared with the limit: 9223372036854775807 passes, one more is
// refused. A signed -1 skips the comparison, where it would wrap to a huge number, and is
// accepted. 3.0 is a float and is refused.
std::int64_t to_count(const std::string& key, const ordered_json& value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (value.is_number_integer() && (!value.is_number_unsigned() || value.get<std::uint64_t>() <= kMax)) {
    return value.get<std::int64_t>();
  }
  wrong_type(key, "an integer", value);
}

// Only an absent key gives 0; an explicit null reaches to_count and throws.
std::int64_t count_value(const ordered_json& data, const std::string& key) {
  const auto found = data.find(key);
  return found == data.end() ? 0 : to_count(key, *found);
}

LanguageCounts languages_value(const ordered_json& data) {
  LanguageCounts languages;
  const auto found = data.find("languages");
  if (found == data.end()) return languages;
  if (!found->is_object()) wrong_type("languages", "an object", *found);
  // The prefix makes an error name the entry, such as "languages.python".
  for (const auto& [name, count] : found->items()) languages[name] = to_count("languages." + name, count);
  return languages;
}

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest:
// if 4 of 10 bytes go out, the next call gets the last 6.
void write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are offered
      // again.
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("write", path);
    }
    text.remove_prefix(static_cast<std::size_t>(count));
  }
}

std::string read_all(const std::string& path) {
  const utils::safe_open::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw utils::OSError::from_errno("open", path);
  std::string content;
  char block[8192];
  for (;;) {
    const ssize_t count = ::read(fd.get(), block, sizeof block);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("read", path);
    }
    // A count of 0 marks the end of the file; a block that is merely short does not end the loop.
    if (count == 0) break;
    content.append(block, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace

// Parameters and members share their names: in each initialiser the outer name is the member and
// the inner one the parameter.
Manifest::Manifest(std::string version, std::string branch, std::string git_sha, timefmt::DateTime created_at,
                   timefmt::DateTime updated_at, std::int64_t file_count, std::int64_t symbol_count,
                   std::int64_t error_count, LanguageCounts languages)
    : version(std::move(version)),
      branch(std::move(branch)),
      git_sha(std::move(git_sha)),
      created_at(created_at),
      updated_at(updated_at),
      file_count(file_count),
      symbol_count(symbol_count),
      error_count(error_count),
      languages(std::move(languages)) {}

Manifest Manifest::create_new(std::string branch, std::string git_sha) {
  // Read once, so that created_at and updated_at start out equal.
  const timefmt::DateTime now = timefmt::now_local();
  return Manifest("1.0.0", std::move(branch), std::move(git_sha), now, now);
}

ordered_json Manifest::to_dict() const {
  // Starts as an explicit object, so that a record without languages gives {} and not null.
  ordered_json languages_json = ordered_json::object();
  for (const auto& [name, count] : languages) languages_json[name] = count;
  return ordered_json{{"version", version},
                      {"branch", branch},
                      {"git_sha", git_sha},
                      {"created_at", timefmt::isoformat(created_at)},
                      {"updated_at", timefmt::isoformat(updated_at)},
                      {"file_count", file_count},
                      {"symbol_count", symbol_count},
                      {"error_count", error_count},
                      {"languages", std::move(languages_json)}};
}

Manifest Manifest::from_dict(const ordered_json& data) {
  if (!data.is_object()) {
    throw utils::TypeError(std::string("manifest data must be a JSON object, got ") + data.type_name());
  }
  // Read in a fixed order, so that the first missing required key is the one reported.
  std::string version = text_value(data, "version");
  std::string branch = text_value(data, "branch");
  std::string git_sha = text_value(data, "git_sha");
  const timefmt::DateTime created_at = time_value(data, "created_at");
  const timefmt::DateTime updated_at = time_value(data, "updated_at");
  // Locals again, since the evaluation order of constructor arguments is not fixed. The languages
  // are read last, so a bad count is reported ahead of a bad languages entry.
  const std::int64_t file_count = count_value(data, "file_count");
  const std::int64_t symbol_count = count_value(data, "symbol_count");
  const std::int64_t error_count = count_value(data, "error_count");
  return Manifest(std::move(version), std::move(branch), std::move(git_sha), created_at, updated_at,
                  file_count, symbol_count, error_count, languages_value(data));
}

void Manifest::save(const std::filesystem::path& path) const {
  // A bare name such as "manifest.json" has no parent, and there is nothing to create. Directories
  // that already exist are no error.
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) {
      // from_errno is given no error code, so the one from the filesystem library is placed in
      // errno first.
      errno = error.value();
      throw utils::OSError::from_errno("makedirs", path.parent_path().string());
    }
  }
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  // Must come before the open below, because O_TRUNC empties the existing file: if building the
  // text throws, the old manifest is still intact.
  const std::string text = utils::pyjson::dumps(to_dict(), options);
  const std::string target = path.string();
  // Written in place, but never through a link at its name.
  utils::safe_open::FileDescriptor fd(
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw utils::OSError::from_errno("open", target);
  write_all(fd.get(), text, target);
  // A failed close can be the first report of a failed write on some file systems.
  if (::close(fd.release()) != 0) throw utils::OSError::from_errno("close", target);
}

Manifest Manifest::load(const std::filesystem::path& path) {
  const std::string content = read_all(path.string());
  // Checked ahead of the parser, so that the error can name the file.
  if (!utils::text::is_valid_utf8(content)) {
    throw utils::ValueError("manifest file is not valid UTF-8: " + path.string());
  }
  return from_dict(utils::pyjson::loads(content));
}

}  // namespace halvet_mordane::models
