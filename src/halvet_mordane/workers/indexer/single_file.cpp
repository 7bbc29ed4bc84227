// The single-file pass: read one file without following links, stop when its content is unchanged,
// parse it and, in one transaction, replace its row, symbols and edges. The deferred twin stops after
// the symbols and hands the edge work to its caller.

#include <tuple>

#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"
#include "halvet_mordane/workers/indexer.h"
#include "halvet_mordane/workers/indexer/internal.h"

namespace halvet_mordane::workers {

using indexer_detail::logger;

// What one run of the body tells its wrappers. With both fields at their defaults the file was
// skipped or failed in a way already logged; an unchanged file has `indexed` true and no
// `edge_info`.
struct Indexer::FileOutcome {
  bool indexed = false;  // stored, or found unchanged
  std::optional<EdgeCreationInfo> edge_info;
};

// Reads, compares, parses and stores one file, with the cheap exits first. Expected failures are
// logged here and end in an empty outcome; an exception from the store or from a read error of
// another type passes through to the caller.
Indexer::FileOutcome Indexer::_index_file_body(const std::filesystem::path& file_path, bool create_edges) {
  const std::string path_text = file_path.string();
  // The exit for a file that stores nothing: it still counts as processed, and `stats.errors`
  // stays as it is.
  auto handled = [this] {
    stats.files_processed += 1;
    return FileOutcome{};
  };

  // Confinement comes before the read: a path that leads out of the repository is never opened.
  const std::optional<std::string> relative_path = _relative_inside_repo(file_path);
  if (!relative_path) {
    error_logger.log_error(path_text, "path_traversal", "File outside repository boundary");
    return handled();
  }

  std::string content;
  double mtime = 0.0;
  try {
    std::tie(content, mtime) = _read_file_with_mtime(file_path);
  } catch (const models::SymlinkError&) {
    logger().debug("Skipping symlink: %s", path_text);
    return handled();
  } catch (const utils::OSError& error) {
    error_logger.log_error(path_text, "read_error", error.what());
    _record_index_error(*relative_path, "read_error", error.what());
    if (const std::optional<SkipReason> reason = skip_reason_of(error))
      _note_skipped_file(*reason, file_path, error.what());
    return handled();
  }
  // Taken over the raw bytes, ahead of the lossy decoding below, so two contents that differ only
  // in undecodable bytes still count as different.
  const std::string content_hash = compute_hash(content);

  // Only the hash decides: a touched but unchanged file keeps its row as it is.
  const std::optional<models::File> existing = repository.get_file_by_path(*relative_path);
  if (existing && existing->content_hash() == content_hash) {
    // Back to the content its row holds: whatever failed in between is over.
    _clear_index_errors(*relative_path);
    stats.files_processed += 1;
    return FileOutcome{true, std::nullopt};
  }

  const std::optional<std::string> language = get_language(file_path);
  if (!language || !models::is_valid_language(*language)) return handled();
  // Before the row is replaced: what the stored text passed on, which the replacement compares with.
  if (existing && existing->id()) _recall_stored_reexports({*existing});

  // Parsing is done before the transaction opens, so a parser that throws leaves the stored row
  // and symbols as they were.
  engines::ParseResult parsed;
  try {
    const std::string text = utils::text::decode_utf8_replace(content);
    parsed = engine.parse_content(text, *language, *relative_path);
    if (parsed.generated) {
      logger().info("Not parsing minified or bundled %s: its file is kept without symbols", path_text);
    }
    // Complaints are only logged; the file is stored with whatever symbols the parser did return.
    if (!_settings()->no_parser_languages.contains(*language)) {
      for (const std::string& complaint : parsed.errors) {
        error_logger.log_error(path_text, "parse_warning", complaint, {{"language", *language}});
      }
    }
  } catch (const std::exception& error) {
    error_logger.log_error(path_text, "parse_error", error.what(), {{"language", *language}});
    _record_index_error(*relative_path, "parse_error", error.what());
    return handled();
  }

  // Counters change only once the transaction has committed: a rolled-back file added nothing.
  InsertResult deltas;
  // Declared outside the lambda, which returns only whether the file was stored.
  std::optional<EdgeCreationInfo> edge_info;
  // An exception in here skips the counters below, the processed count included; `index_file_sync`
  // then counts the file as an error.
  const bool stored = repository.transaction([&] {
    std::int64_t file_id;
    if (existing && existing->id()) {
      file_id = *existing->id();
      // Its importers may have bound through what its imports passed on.
      _note_stored_passed_on(file_id);
      // Asked while the old row is still in place, but acted on only after the update has been
      // written.
      const bool renames = _note_manifest_rewrite(*existing, *relative_path, content_hash);
      // The row keeps its id and component; language, hash and modification time are replaced.
      repository.update_file(
          models::File(file_id, *relative_path, *language, content_hash, mtime, existing->component_id()));
      if (renames) _targets.forget_module_index();
      deltas.files_updated = 1;
    } else {
      const std::optional<std::int64_t> component_id = _find_component_for_path(*relative_path);
      _note_file_set_change();
      file_id = repository.insert_file(
          models::File(std::nullopt, *relative_path, *language, content_hash, mtime, component_id));
      // An id of zero or less means that no row was made. Returning false leaves `stored` false,
      // so the file counts as processed but not as added.
      if (file_id <= 0) {
        error_logger.log_error(path_text, "insert_error", "Failed to insert file record");
        _record_index_error(*relative_path, "insert_error", "Failed to insert file record");
        return false;
      }
      deltas.files_added = 1;
    }
    SymbolIdMap name_to_id;
    std::int64_t symbol_count = 0;
    // `files_updated` is set only in the branch that found a stored row, so `existing` holds a
    // value here. Its old language is passed beside the new one because the two may differ.
    if (deltas.files_updated > 0) {
      std::tie(name_to_id, symbol_count) = _symbol_store._replace_stored_symbols(
          file_id, parsed.symbols, *relative_path, file_path.filename().string(), parsed.references,
          indexer_detail::is_code_language(existing->language()),
          indexer_detail::is_code_language(*language));
    } else {
      std::tie(name_to_id, symbol_count) = _symbol_store._insert_symbols_for_file(
          file_id, parsed.symbols, *relative_path, file_path.filename().string(), parsed.references);
      if (indexer_detail::is_code_language(*language)) _reference_notes.note_new_file(file_id);
    }
    if (indexer_detail::is_code_language(*language))
      _note_passed_on(file_id, *relative_path, content_hash, parsed.references);
    _clear_index_errors(*relative_path);
    failures.note_syntax_errors(*relative_path, parsed.syntax_errors);
    deltas.symbols_added = symbol_count;
    if (create_edges) {
      deltas.edges_added = _create_edges_from_references(parsed.references, name_to_id, file_id);
      // The file's own edges come first, then references still pending on the names it defines.
      // Names alone are passed, each once, and a file without symbols has nothing to resolve.
      if (!name_to_id.empty()) {
        std::set<std::string> names;
        for (const auto& [name, id] : name_to_id) names.insert(name);
        deltas.edges_added += _pending._process_pending_references(names);
      }
    } else {
      // The last use of `parsed.references` and `name_to_id`, which are moved out to the caller.
      edge_info = EdgeCreationInfo{file_id, std::move(parsed.references), std::move(name_to_id)};
    }
    return true;
  });

  stats.files_processed += 1;
  if (!stored) return FileOutcome{};
  stats.files_added += deltas.files_added;
  stats.files_updated += deltas.files_updated;
  stats.symbols_added += deltas.symbols_added;
  stats.edges_added += deltas.edges_added;
  stats.last_updated = utils::timefmt::isoformat(utils::timefmt::now_local());
  return FileOutcome{true, std::move(edge_info)};
}

bool Indexer::_index_file_impl_sync(const std::filesystem::path& file_path) {
  return _index_file_body(file_path, true).indexed;
}

// Gives nothing for an unchanged, skipped or failed file alike. When it gives a value, the symbols
// are stored but the edges are not: the caller has to create them.
std::optional<EdgeCreationInfo> Indexer::_index_file_impl_deferred_sync(
    const std::filesystem::path& file_path) {
  return _index_file_body(file_path, false).edge_info;
}

// The entry that lets no exception of the indexing itself out: it turns one into a log entry, an
// index error and false. True means stored or found unchanged.
bool Indexer::index_file_sync(const std::filesystem::path& file_path) {
  if (!is_supported(file_path)) return false;
  // Worked out ahead of the `try` because the handler needs it too; for a path outside the
  // repository it is empty and the write retries are left alone.
  const std::optional<std::string> relative = _relative_inside_repo(file_path);
  try {
    const bool indexed = _index_file_impl_sync(file_path);
    // Reached whenever the body returns, even with false: a file that was skipped or could not be
    // read also has its write retry settled.
    if (relative) failures.settle_write_retry(*relative);
    return indexed;
  } catch (const std::exception& error) {
    logger().error("Error indexing %s: %s", file_path.string(), error.what());
    error_logger.log_error(file_path.string(), "index_error", error.what());
    _record_index_error_at(file_path, "index_error", error.what());
    stats.errors += 1;
    if (relative) {
      // Only a failed write is noted for a retry; any other error settles an earlier one.
      if (is_write_failure(error)) {
        failures.note_write_failure(*relative, error.what());
      } else {
        failures.settle_write_retry(*relative);
      }
    }
    // The single-file read lets a file over the read cap through to here.
    if (const std::optional<SkipReason> reason = skip_reason_of(error))
      _note_skipped_file(*reason, file_path, error.what());
    return false;
  }
}

// Never suspends: the whole pass over the file runs on the thread that resumes it. The path is
// taken by value, so the coroutine frame owns its copy.
asio::awaitable<bool> Indexer::index_file(std::filesystem::path file_path) {
  co_return index_file_sync(file_path);
}

asio::awaitable<bool> Indexer::_index_file_impl(std::filesystem::path file_path) {
  co_return _index_file_impl_sync(file_path);
}

// As with `_index_file_impl`, nothing is caught here, so an exception reaches whoever awaits the
// result.
asio::awaitable<std::optional<EdgeCreationInfo>> Indexer::_index_file_impl_deferred(
    std::filesystem::path file_path) {
  co_return _index_file_impl_deferred_sync(file_path);
}

}  // namespace halvet_mordane::workers
