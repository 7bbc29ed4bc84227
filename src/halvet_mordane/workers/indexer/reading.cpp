// Reading one file safely and parsing it without touching the database.

#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::string_view kPathTraversal = "path_traversal: File outside repository boundary";

// Fills in only the path and the error. The relative path, content, hash and language stay empty,
// which tells later steps that nothing was read.
ParsedFileResult failed(const std::filesystem::path& file_path, std::string error) {
  ParsedFileResult result;
  result.file_path = file_path;
  result.success = false;
  result.error = std::move(error);
  return result;
}

}  // namespace

// Returns the raw bytes and the modification time. Both come from one opened file, not from a
// second lookup of the path, so the pair describes the same file even if the path is replaced
// meanwhile. Throws ValueError for a path not below the root, before any open.
std::pair<std::string, double> Indexer::_read_file_with_mtime(const std::filesystem::path& file_path) const {
  const std::optional<std::filesystem::path> relative = indexer_detail::lexically_below(file_path, repo_root);
  if (!relative) throw utils::ValueError("Path escapes the repository: " + file_path.string());
  const std::string path = relative->generic_string();
  auto read = [&](const utils::safe_open::ConfinedRoot& root) {
    utils::safe_open::OpenedFile opened = root.open_regular(path);
    const double mtime = opened.mtime;
    return std::pair{utils::safe_open::read_opened(opened, kMaxReadBytes, file_path.string()), mtime};
  };
  // Uses the root the indexer already holds when there is one; otherwise a root is made for this
  // single read.
  if (_confined_root) return read(*_confined_root);
  return read(utils::safe_open::ConfinedRoot(repo_root));
}

std::string Indexer::_read_file_no_follow(const std::filesystem::path& file_path) const {
  return _read_file_with_mtime(file_path).first;
}

std::optional<std::string> Indexer::get_language(const std::filesystem::path& file_path) const {
  return engines::detect_language(file_path.native());
}

bool Indexer::is_supported(const std::filesystem::path& file_path) const {
  return engines::is_supported(file_path.native());
}

std::optional<std::string> Indexer::_relative_inside_repo(const std::filesystem::path& file_path) const {
  std::optional<std::filesystem::path> relative = indexer_detail::lexically_below(file_path, repo_root);
  if (!relative) return std::nullopt;
  return relative->string();
}

// Reports the failures it handles in the returned record: each early return names its error there.
// How much of the record is filled tells how far the file got.
ParsedFileResult Indexer::_parse_file_only(const std::filesystem::path& file_path) const {
  // Confinement comes first: a file outside the repository is never opened.
  std::optional<std::string> relative_path = _relative_inside_repo(file_path);
  if (!relative_path) return failed(file_path, std::string(kPathTraversal));

  std::string content;
  double mtime = 0.0;
  try {
    // The ValueError for a path outside the root cannot arise here, since the same test has just
    // passed above.
    std::tie(content, mtime) = _read_file_with_mtime(file_path);
  } catch (const models::SymlinkError&) {
    return failed(file_path, "symlink");
  } catch (const utils::OSError& error) {
    ParsedFileResult refused = failed(file_path, std::string("read_error: ") + error.what());
    // May stay unset, for instance when the file is gone: the read failed, but that is no reason
    // to record the file as left out.
    refused.skip_reason = skip_reason_of(error);
    return refused;
  }

  ParsedFileResult result;
  result.file_path = file_path;
  result.relative_path = std::move(*relative_path);
  // Hashes the bytes as read, before any decoding. A file holding a stray 0xFF byte is parsed from
  // replaced text, yet keeps the hash of its real bytes, so later comparisons with the disk still
  // match.
  result.content_hash = compute_hash(content);
  result.file_mtime = mtime;
  std::optional<std::string> language = get_language(file_path);
  // The record still carries content, hash and time, unlike a failed read. The language is empty
  // when none was detected, or the detected name when the models do not accept it.
  if (!language || !models::is_valid_language(*language)) {
    result.content = std::move(content);
    result.language = language.value_or("");
    result.success = false;
    result.error = "unsupported_language";
    return result;
  }
  result.language = *language;
  try {
    // Text that is UTF-8 already decodes to itself and has the hash just taken: only other bytes are
    // copied, decoded and hashed again.
    engines::ParseResult parsed = utils::text::is_valid_utf8(content)
                                      ? engine.parse_checked_content(content, result.content_hash,
                                                                     result.language, result.relative_path)
                                      : engine.parse_content(utils::text::decode_utf8_replace(content),
                                                             result.language, result.relative_path);
    if (parsed.generated) {
      indexer_detail::logger().info("Not parsing minified or bundled %s: its file is kept without symbols",
                                    result.relative_path);
    }
    // Complaints do not make the file fail: `success` stays true and the parse is kept. Languages
    // listed as having no parser have theirs dropped.
    if (!parsed.errors.empty() && !_settings()->no_parser_languages.contains(result.language)) {
      result.parse_errors = parsed.errors;
    }
    result.parse_result = std::move(parsed);
  } catch (const std::exception& error) {
    // Leaves no partial parse behind, while content, hash and time stay with the failed record.
    result.parse_result.reset();
    result.parse_errors.clear();
    result.success = false;
    result.error = std::string("parse_error: ") + error.what();
  }
  // Moved only now because both parse calls above read `content`; moving it earlier would hand
  // them an emptied string.
  result.content = std::move(content);
  return result;
}

}  // namespace halvet_mordane::workers
