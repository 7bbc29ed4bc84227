// Page symbol records: the own-file symbols of a page, the symbols nearest its topic, merging, and the
// symbol blocks the chat model reads with the whole-block selection under a token budget.

#include <exception>
#include <utility>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers {

namespace {

// Turns index symbols into JSON records and renders those records as text blocks for the chat
// model. Records come either from the symbols of given files or from an embedding search around a
// topic, and both routes build them through one helper, so they share the same keys. Merged lists
// are deduplicated by file and name, then rendering reads fields by key and leaves out a labelled
// part that has no text. Finally, whole blocks are kept in their given order until the token
// budget is reached. Embedding and search failures become warnings with no result, so a page can
// still be grounded without them.
std::string text_or_empty(const std::optional<std::string>& value) {
  return value.value_or("");
}

// The record of an index symbol, in the key order every consumer of own-file and embedding records
// sees.
PageJson record_of(const models::Symbol& symbol, std::string file) {
  PageJson record = PageJson::object();
  record["fqn"] = symbol.fqn();
  record["file"] = std::move(file);
  record["kind"] = symbol.kind();
  record["line"] = symbol.start_line();
  record["end_line"] = symbol.end_line();
  // A symbol without an id gets an explicit null here, so the key is present either way.
  record["sid"] = symbol.id() ? PageJson(*symbol.id()) : PageJson();
  record["signature"] = text_or_empty(symbol.signature());
  record["docstring"] = text_or_empty(symbol.docstring());
  record["body_digest"] = text_or_empty(symbol.body_digest());
  return record;
}

// A value as plain text: a string unchanged, anything else in its JSON spelling; absent or null is "".
std::string plain(const PageJson& record, std::string_view key) {
  const auto found = record.find(key);
  if (found == record.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return utils::pyjson::dumps(*found);
}

// List entries may be something other than objects; those read as "" and the callers skip them.
std::string entry_text(const PageJson& entry, std::string_view key) {
  return entry.is_object() ? plain(entry, key) : std::string();
}

// Returns a reference, so the fallback has to be a static array rather than a temporary. In the
// other case the reference points into the record, which must outlive its use.
const PageJson& list_at(const PageJson& record, std::string_view key) {
  static const PageJson kEmpty = PageJson::array();
  const auto found = record.find(key);
  return found != record.end() && found->is_array() ? *found : kEmpty;
}

}  // namespace

PageGrounder::PageGrounder(GrounderParts parts)
    : _repository(parts.repository),
      _paths(std::move(parts.paths)),
      _facts(parts.facts),
      _probes(parts.probes),
      _diagrams(parts.diagrams),
      _warnings(parts.warnings),
      _llm_client(parts.llm_client),
      _embedding_engine(parts.embedding_engine),
      _wiki_config(parts.wiki_config),
      _generation_config(parts.generation_config),
      _run(parts.run) {}

// A level without an entry in the table gets the default kinds.
const std::vector<std::string>& PageGrounder::_prefer_kinds_for(std::string_view level) {
  const auto found = _PREFER_KINDS.find(level);
  return found != _PREFER_KINDS.end() ? found->second : _DEFAULT_PREFER_KINDS;
}

// The first record of a (file, fqn) pair wins and input order is kept, so callers decide
// precedence by the order in which they join their lists. Missing fields count as "", so two
// records lacking both collapse into one.
std::vector<PageJson> PageGrounder::_dedupe_symbols(const std::vector<PageJson>& symbols) {
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<PageJson> kept;
  for (const PageJson& record : symbols) {
    if (seen.emplace(plain(record, "file"), plain(record, "fqn")).second) kept.push_back(record);
  }
  return kept;
}

// The limit covers the whole call, not a single path: with a limit of 5, a first file of 3 symbols
// and a second of 4 give 3 plus 2 records, and later paths are not queried.
std::vector<PageJson> PageGrounder::_symbols_for_files(const std::vector<std::string>& paths,
                                                       std::int64_t limit) {
  std::vector<PageJson> records;
  for (const std::string& path : paths) {
    // The same spelling goes into the query and the record. Embedding records also store forward
    // slashes, so a symbol found both ways has one deduplication key.
    const std::string normalized = forward_slashed(path);
    for (const models::Symbol& symbol : _repository.get_symbols_by_path(normalized, false)) {
      records.push_back(record_of(symbol, normalized));
      if (static_cast<std::int64_t>(records.size()) >= limit) return records;
    }
  }
  return records;
}

// No engine or a blank topic gives nothing silently; a failing engine also leaves a warning.
std::optional<PageGrounder::TopicVector> PageGrounder::_embed_topic(std::string_view topic) {
  if (_embedding_engine == nullptr || utils::text::strip(topic).empty()) return std::nullopt;
  try {
    TopicVector embedded;
    embedded.vector = _embedding_engine->embed_single(std::string(topic));
    // The model name travels with the vector because the search takes both.
    embedded.model_name = _embedding_engine->backend_name();
    return embedded;
  } catch (const std::exception& error) {
    _warnings.warn("symbol search", error);
    return std::nullopt;
  }
}

std::vector<PageJson> PageGrounder::_hybrid_symbol_candidates(std::string_view topic, std::int64_t top_k) {
  return _hybrid_symbol_candidates_from(_embed_topic(topic), top_k);
}

// Takes a topic already embedded, so the slow embedding call can run before the database lock is
// taken. Without a vector the result is empty.
std::vector<PageJson> PageGrounder::_hybrid_symbol_candidates_from(const std::optional<TopicVector>& topic,
                                                                   std::int64_t top_k) {
  if (!topic) return {};
  std::vector<models::Symbol> found;
  try {
    found = _repository.search_symbols_by_embedding(topic->vector, topic->model_name, top_k);
  } catch (const std::exception& error) {
    _warnings.warn("symbol search", error);
    return {};
  }
  if (found.empty()) return {};
  const std::unordered_map<std::int64_t, std::string> paths = _repository.get_file_paths_batch(found);
  std::vector<PageJson> records;
  records.reserve(found.size());
  for (const models::Symbol& symbol : found) {
    std::string file;
    // A symbol with no id or no known path stays in the results with an empty file.
    if (symbol.id()) {
      const auto path = paths.find(*symbol.id());
      if (path != paths.end()) file = forward_slashed(path->second);
    }
    records.push_back(record_of(symbol, std::move(file)));
  }
  return records;
}

std::string PageGrounder::_symbol_block(const PageJson& record, std::string_view path) const {
  // Repository text reaches the chat model and the agent's page context here, whichever producer
  // attached it: signatures carry default arguments, docstrings carry examples, usages carry call
  // sites. What cannot be redacted is not shown.
  auto redacted = [this](const std::string& source) -> std::string {
    if (source.empty()) return source;
    try {
      return redact_secrets(source);
    } catch (const std::exception&) {
      return "";
    }
  };

  const std::string line = plain(record, "line");
  std::vector<std::string> lines{"### " + plain(record, "fqn") + " (" + plain(record, "kind") + ") — " +
                                 std::string(path) + ":L" + (line.empty() ? "0" : line)};

  // Redaction runs before the emptiness test, so text that could not be redacted loses its label
  // too.
  if (std::string signature = redacted(plain(record, "signature")); !signature.empty()) {
    lines.push_back("signature: " + signature);
  }

  std::vector<std::string> params;
  for (const PageJson& parameter : list_at(record, "parameters")) {
    std::string name = entry_text(parameter, "name");
    if (name.empty()) continue;
    const std::string type = entry_text(parameter, "type");
    params.push_back(type.empty() ? name : name + ": " + type);
  }
  // Names and types are read from the docstring.
  if (std::string shown = redacted(utils::text::join(params, ", ")); !shown.empty())
    lines.push_back("params: " + shown);

  if (std::string doc = redacted(plain(record, "docstring")); !doc.empty()) lines.push_back("doc: " + doc);

  const std::string snippet = redacted(plain(record, "snippet"));
  if (!snippet.empty()) {
    lines.insert(lines.end(), {"```", snippet, "```"});
  } else if (plain(record, "snippet").empty()) {
    const std::string digest = redacted(plain(record, "body_digest"));
    if (!digest.empty()) lines.insert(lines.end(), {"logic skeleton:", "```", digest, "```"});
  }

  std::vector<std::string> callees;
  for (const PageJson& callee : list_at(record, "callees")) {
    callees.push_back(callee.is_string() ? callee.get<std::string>() : utils::pyjson::dumps(callee));
  }
  if (!callees.empty()) lines.push_back("calls (static): " + utils::text::join(callees, ", "));

  if (std::string usage = redacted(plain(record, "usage_example")); !usage.empty())
    lines.push_back("usage: " + usage);

  std::vector<std::string> related;
  for (const PageJson& entry : list_at(record, "related")) {
    if (std::string fqn = entry_text(entry, "fqn"); !fqn.empty()) related.push_back(std::move(fqn));
  }
  if (!related.empty()) lines.push_back("related: " + utils::text::join(related, ", "));

  const auto has_tests = record.find("has_tests");
  // Needs a JSON true; a string or a number does not count.
  if (has_tests != record.end() && has_tests->is_boolean() && has_tests->get<bool>()) {
    lines.push_back("has_tests: yes");
  }
  return utils::text::join(lines, "\n");
}

std::vector<std::string> PageGrounder::_assemble_blocks(const std::vector<std::string>& blocks,
                                                        std::int64_t budget) {
  std::vector<std::string> kept;
  std::int64_t used = 0;
  for (const std::string& block : blocks) {
    const std::int64_t cost = estimate_tokens(block);
    // The first block is kept even when it alone exceeds the budget, so non-empty input never
    // gives an empty result. After that the first block that does not fit ends the selection: with
    // a budget of 100 and costs 60, 50 and 10, only the 60 is kept, because 110 is too much and
    // the 10 is never tried. Blocks must therefore arrive most important first.
    if (!kept.empty() && used + cost > budget) break;
    kept.push_back(block);
    used += cost;
  }
  return kept;
}

}  // namespace halvet_mordane::workers
