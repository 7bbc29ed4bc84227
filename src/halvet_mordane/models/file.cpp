/*
 * Checks file records, builds them from table rows and hashes them, and answers whether a language
 * name is known. from_row turns the stored time text into a DateTime and leaves the path and hash
 * checks to the constructor. Neither of them consults is_valid_language, so keeping to the known
 * names is up to the caller.
 */
#include "halvet_mordane/models/file.h"

#include <utility>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::models {

bool is_valid_language(std::string_view lang) {
  return VALID_LANGUAGES.contains(lang);
}

File::File(std::optional<std::int64_t> id, std::string path, std::string language, std::string content_hash,
           std::optional<double> file_mtime, std::optional<std::int64_t> component_id,
           std::optional<utils::timefmt::DateTime> indexed_at)
    : id_(id),
      path_(std::move(path)),
      language_(std::move(language)),
      content_hash_(std::move(content_hash)),
      file_mtime_(file_mtime),
      component_id_(component_id),
      indexed_at_(std::move(indexed_at)) {
  // Looks at the first character only: "/src/a.py" and "\src\a.py" are refused, "src/a.py" passes.
  if (path_.starts_with('/') || path_.starts_with('\\')) {
    throw utils::ValueError("Path must be relative, got: " + path_);
  }
  // A SHA-256 digest has 256 bits, and at 4 bits per hex digit that makes 64 characters. Only the
  // length is tested.
  if (const std::size_t length = utils::text::cp_len(content_hash_); length != 64) {
    throw utils::ValueError("content_hash must be 64 characters (SHA256 hex), got " + std::to_string(length));
  }
}

File File::from_row(const Row& row) {
  if (row.size() != 7) {
    throw utils::ValueError("File.from_row requires exactly 7 elements, got " + std::to_string(row.size()));
  }
  using columns::Column;
  // The time is parsed before anything else is read, so bad time text fails even on a row that
  // would break the record's own checks.
  std::optional<utils::timefmt::DateTime> indexed_at;
  // A NULL column skips the parse and leaves the time empty.
  if (auto text = columns::optional_text(row, Column{"File", 6, "indexed_at"})) {
    indexed_at = utils::timefmt::fromisoformat(*text);
  }
  return File(columns::optional_integer(row, Column{"File", 0, "id"}),
              columns::text(row, Column{"File", 1, "path"}),
              columns::text(row, Column{"File", 2, "language"}),
              columns::text(row, Column{"File", 3, "content_hash"}),
              columns::optional_real(row, Column{"File", 4, "file_mtime"}),
              columns::optional_integer(row, Column{"File", 5, "component_id"}), std::move(indexed_at));
}

}  // namespace halvet_mordane::models

std::size_t std::hash<halvet_mordane::models::File>::operator()(
    const halvet_mordane::models::File& file) const noexcept {
  using halvet_mordane::models::detail::hash_combine;
  std::size_t seed = 0;
  hash_combine(seed, file.id());
  hash_combine(seed, file.path());
  hash_combine(seed, file.language());
  hash_combine(seed, file.content_hash());
  hash_combine(seed, file.file_mtime());
  hash_combine(seed, file.component_id());
  // Presence is hashed first, then the parts one by one, so a file without a time adds just this
  // flag.
  hash_combine(seed, file.indexed_at().has_value());
  if (const auto& at = file.indexed_at()) {
    for (int part : {at->year, at->month, at->day, at->hour, at->minute, at->second, at->microsecond}) {
      hash_combine(seed, part);
    }
    // The same clock reading at two different offsets feeds different values into the hash.
    hash_combine(seed, at->utc_offset_seconds);
  }
  return seed;
}
