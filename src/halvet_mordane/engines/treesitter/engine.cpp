// The engine object, its per-thread parsers, and the two parse entries.

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "halvet_mordane/engines/languages.h"
#include "halvet_mordane/engines/treesitter/internal.h"
#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {
namespace {

using treesitter_detail::Context;
using treesitter_detail::lang_of;

journalkit::Logger& logger() {
  static journalkit::Logger& module_logger = journalkit::get_logger("halvet_mordane.engines.treesitter");
  return module_logger;
}

std::atomic<std::uint64_t> next_engine_serial{1};

// One engine's storage on the owning thread. The weak reference tells a thread that the engine is
// gone, so the storage of a destroyed engine is released at the thread's next use of any engine
// (or at the thread's end) without any lock between threads.
struct EngineSlot {
  std::uint64_t serial;
  std::weak_ptr<const bool> alive;
  std::unique_ptr<ThreadStorage> storage;
};

// The calling thread's slots while they exist. A plain pointer can be read at any time, also by
// an engine destroyed after the thread's own objects (a static engine at process exit).
thread_local std::vector<EngineSlot>* current_slots = nullptr;

struct SlotsOwner {
  std::vector<EngineSlot> slots;
  SlotsOwner() { current_slots = &slots; }
  ~SlotsOwner() { current_slots = nullptr; }
  SlotsOwner(const SlotsOwner&) = delete;
  SlotsOwner& operator=(const SlotsOwner&) = delete;
};

std::vector<EngineSlot>& thread_slots() {
  thread_local SlotsOwner owner;
  return owner.slots;
}

struct TreeDeleter {
  void operator()(TSTree* tree) const noexcept { ts_tree_delete(tree); }
};
using TreeHandle = std::unique_ptr<TSTree, TreeDeleter>;

// The result for machine output: the file is known, nothing in it is.
ParseResult generated_result(std::string path, std::string_view language, std::string content_hash) {
  ParseResult result;
  result.path = std::move(path);
  result.language = language;
  result.content_hash = std::move(content_hash);
  result.generated = true;
  return result;
}

ParseResult failed_result(std::string path, std::string_view language, std::string content_hash,
                          std::string error) {
  return ParseResult{std::move(path),   std::string(language), std::move(content_hash), {}, {},
                     {std::move(error)}};
}

// Called inside the handler of a read failure, so the failure is attached to the record.
void log_read_failure(const std::string& path, const std::string& error) {
  if (!logger().is_enabled_for(journalkit::Level::warning)) return;
  logger().log_message(journalkit::Level::warning, "Failed to read file " + path + ": " + error,
                       std::current_exception());
}

// What a parse works on: the bytes given to the parser and the text that signatures read.
struct ParseInput {
  std::string_view bytes;
  bool bytes_are_utf8;
  std::string_view text;
};

// Parses `input` and extracts from the tree; a parse that yields no tree gives the "Parse error: "
// result. Everything else that fails passes to the caller. `path_key` names the path in log lines
// ("path" for given text, "file" for a file the engine read).
ParseResult parse_and_extract(const CachedParser& parser, RubyVisibilityCache& ruby_cache,
                              const ParseInput& input, std::string_view language, std::string result_path,
                              std::string_view fqn_path, std::string content_hash, std::int64_t file_id,
                              std::string_view path_key) {
  TreeHandle tree;
  std::string failure = "tree-sitter returned no tree";
  if (input.bytes.size() > std::numeric_limits<uint32_t>::max()) {
    failure = "input of " + std::to_string(input.bytes.size()) + " bytes exceeds the parser's 4 GiB limit";
  } else {
    tree.reset(ts_parser_parse_string(parser.parser.get(), nullptr, input.bytes.data(),
                                      static_cast<uint32_t>(input.bytes.size())));
  }
  if (!tree) {
    ts_parser_reset(parser.parser.get());
    if (logger().is_enabled_for(journalkit::Level::warning)) {
      logger().log_message(journalkit::Level::warning,
                           "Tree-sitter parse error for " + std::string(path_key) + "=" + result_path +
                               " language=" + std::string(language) + ": " + failure,
                           std::make_exception_ptr(std::runtime_error(failure)));
    }
    return failed_result(std::move(result_path), language, std::move(content_hash),
                         "Parse error: " + failure);
  }
  treesitter_detail::PythonAssignments python_assignments;
  const Context ctx{input.bytes, input.bytes_are_utf8, input.text,
                    language,    lang_of(language),    *parser.tables,
                    ruby_cache,  parser.parser.get(),  &python_assignments};
  const std::string fqn_prefix = _path_to_fqn(fqn_path);
  const TSNode root = ts_tree_root_node(tree.get());
  auto extraction = treesitter_detail::extract_file(ctx, root, fqn_prefix, file_id);
  return ParseResult{std::move(result_path),           std::string(language),
                     std::move(content_hash),          std::move(extraction.symbols),
                     std::move(extraction.references), std::move(extraction.errors),
                     ts_node_has_error(root)};
}

}  // namespace

bool looks_generated(std::string_view path, std::string_view language, std::string_view content) {
  // npos + 1 is 0: a path without a directory is all name.
  const std::string_view name = path.substr(path.find_last_of('/') + 1);
  if (name.find(".min.") != std::string_view::npos) return true;
  // Small files cost nothing to parse whatever they look like.
  constexpr std::size_t kMinBytes = 32 * 1024;
  if (content.size() < kMinBytes) return false;
  // Bundlers open their output with their own boilerplate.
  constexpr std::array<std::string_view, 2> kBundleMarks{"webpackBootstrap",
                                                         "/*! For license information please see"};
  const std::string_view head = content.substr(0, 1024);
  for (std::string_view mark : kBundleMarks) {
    if (head.find(mark) != std::string_view::npos) return true;
  }
  // Hand-written code averages well under a hundred bytes a line, and a file with one long line of
  // data among ordinary code stays far below this mean. Prose is written a paragraph to a line.
  if (language == "markdown") return false;
  constexpr std::size_t kMeanLineBytes = 500;
  const auto line_feeds = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  return content.size() / (line_feeds + 1) >= kMeanLineBytes;
}

void ParserDeleter::operator()(TSParser* parser) const noexcept {
  ts_parser_delete(parser);
}

TreeSitterEngine::TreeSitterEngine()
    : serial_(next_engine_serial++), alive_(std::make_shared<const bool>(true)) {}

TreeSitterEngine::~TreeSitterEngine() {
  alive_.reset();
  if (current_slots != nullptr) {
    std::erase_if(*current_slots, [this](const EngineSlot& slot) { return slot.serial == serial_; });
  }
}

ThreadStorage& TreeSitterEngine::_get_thread_local_storage() const {
  std::vector<EngineSlot>& slots = thread_slots();
  std::erase_if(slots, [](const EngineSlot& slot) { return slot.alive.expired(); });
  for (auto& slot : slots) {
    if (slot.serial == serial_) return *slot.storage;
  }
  slots.push_back(EngineSlot{serial_, alive_, std::make_unique<ThreadStorage>()});
  return *slots.back().storage;
}

const CachedParser* TreeSitterEngine::cached_parser(std::string_view language) const {
  ParserCache& parsers = _get_thread_local_storage().parsers;
  if (const auto it = parsers.find(language); it != parsers.end()) return &it->second;
  const TSLanguage* grammar = get_language(language);
  if (grammar == nullptr) {
    logger().debug("No tree-sitter grammar available for language=%s", language);
    return nullptr;
  }
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar)) {
    throw std::runtime_error("tree-sitter refused the grammar of " + std::string(language));
  }
  auto tables = treesitter_detail::build_node_tables(grammar, lang_of(language));
  const auto [it, inserted] =
      parsers.emplace(std::string(language), CachedParser{std::move(parser), std::move(tables)});
  return &it->second;
}

TSParser* TreeSitterEngine::_get_parser(std::string_view language) const {
  const CachedParser* cached = cached_parser(language);
  return cached == nullptr ? nullptr : cached->parser.get();
}

ParseResult TreeSitterEngine::parse_content(std::string_view content, std::string_view language,
                                            std::string_view file_path, std::int64_t file_id) const {
  if (!utils::text::is_valid_utf8(content)) {
    throw utils::ValueError("Cannot encode the content of " + std::string(file_path) + " as UTF-8");
  }
  return parse_checked_content(content, utils::digest::sha256_hex(content), language, file_path, file_id);
}

ParseResult TreeSitterEngine::parse_checked_content(std::string_view content, std::string content_hash,
                                                    std::string_view language, std::string_view file_path,
                                                    std::int64_t file_id) const {
  ThreadStorage& storage = _get_thread_local_storage();
  storage.ruby_visibility_cache.clear();
  const CachedParser* parser = cached_parser(language);
  if (parser == nullptr) {
    logger().debug("No parser available for language=%s path=%s", language, file_path);
    return failed_result(std::string(file_path), language, std::move(content_hash),
                         "No parser available for " + std::string(language));
  }
  if (looks_generated(file_path, language, content)) {
    return generated_result(std::string(file_path), language, std::move(content_hash));
  }
  return parse_and_extract(*parser, storage.ruby_visibility_cache, ParseInput{content, true, content},
                           language, std::string(file_path), file_path, std::move(content_hash), file_id,
                           "path");
}

std::optional<ParseResult> TreeSitterEngine::parse_file(const std::string& file_path,
                                                        std::int64_t file_id) const {
  ThreadStorage& storage = _get_thread_local_storage();
  storage.ruby_visibility_cache.clear();
  const auto language = detect_language(file_path);
  if (!language) return std::nullopt;
  const std::string path = treesitter_detail::normalise_path(file_path);

  std::string raw;
  std::string read_error;
  try {
    raw = utils::safe_open::read_no_follow(file_path, kMaxParseFileBytes);
  } catch (const std::system_error& error) {
    // Any operating-system failure, a symbolic link included.
    read_error = error.what();
    log_read_failure(path, read_error);
  } catch (const std::invalid_argument& error) {
    // Not a regular file (a FIFO or a device is never opened for reading), or larger than the cap.
    read_error = error.what();
    log_read_failure(path, read_error);
  }
  if (!read_error.empty()) return failed_result(path, *language, "", "Failed to read file: " + read_error);
  std::string content_hash = utils::digest::sha256_hex(raw);
  const CachedParser* parser = cached_parser(*language);
  if (parser == nullptr) {
    logger().debug("No parser available for language=%s file=%s", *language, path);
    return failed_result(path, *language, std::move(content_hash), "No parser available for " + *language);
  }
  if (looks_generated(path, *language, raw))
    return generated_result(path, *language, std::move(content_hash));
  const bool valid = utils::text::is_valid_utf8(raw);
  const std::string text = valid ? std::string{} : utils::text::decode_utf8_replace(raw);
  const ParseInput input{raw, valid, valid ? std::string_view(raw) : std::string_view(text)};
  return parse_and_extract(*parser, storage.ruby_visibility_cache, input, *language, path, file_path,
                           std::move(content_hash), file_id, "file");
}

std::optional<std::string> _node_text(const TSNode& node, std::string_view source) {
  const treesitter_detail::NodeTables tables;
  RubyVisibilityCache unused;
  const Context ctx{source, false, source, {}, treesitter_detail::Lang::other, tables, unused};
  const auto text = treesitter_detail::node_text(ctx, node);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace halvet_mordane::engines
