// The evidence an answer of the page set is grounded in: page sections, the code layer the context
// pack builder selects for the question, and whole source files the model asks for once. Everything
// taken from the working tree or the index on its way to the chat model passes the secret scanner;
// what cannot be redacted is not sent.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <unordered_set>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/security/scanner.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/aio.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace fs = std::filesystem;
namespace text = utils::text;
using utils::safe_open::ConfinedRoot;

constexpr std::size_t kDocLineChars = 200;
// Characters read and redacted beyond a file's cut, so that a secret straddling the cut is seen whole
// by the scanner and no prefix of it is shown.
constexpr std::size_t kRedactionMargin = 2000;
constexpr std::string_view kFence = "```";
constexpr std::string_view kTruncated = "\n... (truncated)";

// Cancelling the caller is never mistaken for a failure of an optional layer.
void rethrow_if_cancelled() {
  if (utils::aio::is_cancellation(std::current_exception())) throw;
}

const security::SecretScanner& scanner() {
  static const security::SecretScanner kInstance;
  return kInstance;
}

// The text with its secrets replaced, or nothing when the scanner fails: unredacted text never leaves.
std::optional<std::string> redacted(std::string_view text) {
  try {
    return scanner().redact(text);
  } catch (const std::exception&) {
    rethrow_if_cancelled();
    return std::nullopt;
  }
}

std::string text_or_empty(const Json& entry, std::string_view key) {
  if (!entry.is_object()) return {};
  const auto found = entry.find(key);
  if (found == entry.end() || found->is_null()) return {};
  if (found->is_string()) return text::decode_utf8_replace(found->get_ref<const std::string&>());
  return found->dump();
}

std::int64_t line_of(const Json& entry) {
  const auto found = entry.find("line");
  if (found == entry.end()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_number()) return static_cast<std::int64_t>(found->get<double>());
  if (found->is_string() && !found->get_ref<const std::string&>().empty()) {
    try {
      return text::parse_int(found->get_ref<const std::string&>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

Json citation(const std::string& path, std::int64_t start, std::int64_t end) {
  return Json{{"path", path}, {"line_start", start}, {"line_end", end}};
}

std::string slashes(std::string_view path) {
  return text::replace(path, "\\", "/");
}

// One pack entry: header, signature, docstring and snippet. The pack builder reads snippets from the
// working tree as they stand, so the block is redacted here; a block that cannot be redacted is
// reduced to its header, which holds only the symbol's name and place.
std::string code_block(const std::string& header, const Json& entry) {
  std::vector<std::string> lines{header};
  if (std::string signature = text_or_empty(entry, "signature"); !signature.empty())
    lines.push_back("signature: " + signature);
  if (std::string doc = text_or_empty(entry, "docstring"); !doc.empty()) lines.push_back("doc: " + doc);
  if (std::string snippet = text_or_empty(entry, "snippet"); !snippet.empty()) {
    lines.emplace_back(kFence);
    lines.push_back(std::move(snippet));
    lines.emplace_back(kFence);
  }
  if (lines.size() == 1) return header;
  return redacted(text::join(lines, "\n")).value_or(header);
}

std::vector<models::Symbol> seed_symbols(storage::Repository& repository,
                                         const std::optional<std::vector<double>>& query_embedding,
                                         engines::EmbeddingEngine* embedding_engine,
                                         std::int64_t seed_top_k) {
  if (!query_embedding || embedding_engine == nullptr) return {};
  try {
    return repository.search_symbols_by_embedding(*query_embedding, embedding_engine->backend_name(),
                                                  seed_top_k);
  } catch (const std::exception&) {
    rethrow_if_cancelled();
    return {};
  }
}

// --- requested files ---

std::string strip_fence(std::string_view reply) {
  std::string_view body = reply.substr(kFence.size());
  std::size_t tag = 0;
  while (tag < body.size() &&
         ((body[tag] >= 'a' && body[tag] <= 'z') || (body[tag] >= 'A' && body[tag] <= 'Z')))
    ++tag;
  body.remove_prefix(tag);
  if (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  // The trailing fence: trailing white space at the very end, three backticks, an optional line break.
  std::string_view tail = body;
  while (!tail.empty() && std::string_view(" \t\n\r\f\v").find(tail.back()) != std::string_view::npos)
    tail.remove_suffix(1);
  if (tail.size() >= kFence.size() && tail.substr(tail.size() - kFence.size()) == kFence) {
    tail.remove_suffix(kFence.size());
    if (!tail.empty() && tail.back() == '\n') tail.remove_suffix(1);
    body = tail;
  }
  return text::strip(body);
}

// The object from the first "{" through the "}" that balances it, or nothing. Quotes are not
// considered: a brace inside a string counts like any other.
std::optional<Json> first_braced_value(std::string_view reply) {
  const std::size_t open = reply.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::int64_t depth = 0;
  for (std::size_t i = open; i < reply.size(); ++i) {
    if (reply[i] == '{') ++depth;
    if (reply[i] != '}') continue;
    if (--depth != 0) continue;
    Json value = Json::parse(reply.substr(open, i - open + 1), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::string entry_text(const Json& entry) {
  return entry.is_string() ? entry.get<std::string>() : entry.dump();
}

struct FileHead {
  std::string bytes;
  bool whole = false;  // the file ended within the bytes read
};

// The first `max_bytes` bytes of a regular file beneath the root, opened by the kernel without
// following any link, so that a link committed, or swapped in after indexing, to a secret outside the
// repository, or a FIFO or device, is never read. Nothing when the file cannot be opened that way.
std::optional<FileHead> read_head(const ConfinedRoot& root, const std::string& relative,
                                  std::size_t max_bytes) {
  try {
    utils::safe_open::OpenedFile opened = root.open_regular(relative);
    FileHead head;
    head.bytes.resize(max_bytes + 1);
    std::size_t filled = 0;
    while (filled < head.bytes.size()) {
      const ssize_t got = ::read(opened.fd.get(), head.bytes.data() + filled, head.bytes.size() - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::nullopt;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    head.whole = filled <= max_bytes;
    head.bytes.resize(std::min(filled, max_bytes));
    return head;
  } catch (const utils::OSError&) {  // links (SymlinkError is one), missing files, no permission
    return std::nullopt;
  } catch (const utils::ValueError&) {  // not a regular file, a path leading out of the root
    return std::nullopt;
  }
}

// The file's content as it may be shown: at most `per_file_chars` characters of redacted text, with
// the truncation mark when the file is longer. Nothing when the file cannot be read confined, is
// empty, or cannot be redacted.
std::optional<std::string> shown_content(const ConfinedRoot* root, const std::string& path,
                                         std::size_t per_file_chars) {
  if (root == nullptr) return std::nullopt;
  const std::size_t window_chars = per_file_chars + kRedactionMargin;
  // Four bytes at most per character, and a few more for a character split at the end of the read.
  const std::optional<FileHead> head = read_head(*root, path, window_chars * 4 + 4);
  if (!head) return std::nullopt;
  const std::string content = text::universal_newlines(text::decode_utf8_replace(head->bytes));
  if (content.empty()) return std::nullopt;

  const std::size_t length = text::cp_len(content);
  const bool longer = !head->whole || length > per_file_chars;
  std::string window = length > window_chars ? text::cp_cut(content, window_chars) : content;
  if (length > window_chars || !head->whole) {
    // A window that ends inside the file ends at a line break of its margin, so that no one-line
    // secret is split at its end. A break before the margin would hide most of a file of long lines
    // (minified code); the margin alone then keeps a secret at the cut whole.
    const std::size_t last_break = window.rfind('\n');
    if (last_break != std::string::npos &&
        text::cp_len(std::string_view(window).substr(0, last_break)) >= per_file_chars)
      window.resize(last_break + 1);
  }
  std::optional<std::string> clean = redacted(window);
  if (!clean) return std::nullopt;
  std::string shown = text::cp_cut(*clean, per_file_chars);
  if (longer) shown += kTruncated;
  return shown;
}

std::string listing_line(const models::Symbol& symbol, bool with_details) {
  std::string line = "- " + symbol.kind() + " `" + symbol.name();
  if (with_details) line += symbol.signature().value_or("");
  line += "`";
  if (!with_details || !symbol.docstring() || symbol.docstring()->empty()) return line;
  const std::string doc = text::strip(*symbol.docstring());
  const std::vector<std::string> doc_lines = text::splitlines(doc);
  // A docstring of blanks only has no first line to show.
  if (doc_lines.empty()) return line;
  return line + " \u2014 " + text::cp_cut(doc_lines.front(), kDocLineChars);
}

// "#### path" and one line per symbol. Signatures and docstrings are index text bound for the model,
// so the listing is redacted; when that fails it keeps only kinds and names.
std::string symbol_listing(const std::string& path, const std::vector<models::Symbol>& symbols,
                           std::vector<Json>& citations) {
  std::vector<std::string> detailed{"#### " + path};
  std::vector<std::string> plain{"#### " + path};
  for (const models::Symbol& symbol : symbols) {
    detailed.push_back(listing_line(symbol, true));
    plain.push_back(listing_line(symbol, false));
    citations.push_back(citation(path, symbol.start_line(), symbol.start_line()));
  }
  return redacted(text::join(detailed, "\n")).value_or(text::join(plain, "\n"));
}

}  // namespace

std::string _wiki_context_text(const std::vector<Json>& sections, std::int64_t token_budget,
                               const TokenEstimator& estimate_tokens) {
  std::vector<std::string> blocks;
  std::int64_t used = 0;
  for (const Json& section : sections) {
    const std::string block = "## " + text_or_empty(section, "title") + " \u2014 " +
                              text_or_empty(section, "heading") + "\n" + text_or_empty(section, "excerpt");
    const std::int64_t cost = estimate_tokens(block);
    if (used + cost > token_budget) break;
    blocks.push_back(block);
    used += cost;
  }
  return text::join(blocks, "\n\n");
}

CodeContext _wiki_code_context(storage::Repository& repository, const OptionalText& query,
                               const std::optional<std::filesystem::path>& repo_root,
                               std::int64_t token_budget,
                               const std::optional<std::vector<double>>& query_embedding,
                               engines::EmbeddingEngine* embedding_engine, std::int64_t seed_top_k) {
  if (!query || query->empty() || token_budget <= 0 || !repo_root) return {};
  const std::vector<models::Symbol> seeds =
      seed_symbols(repository, query_embedding, embedding_engine, seed_top_k);

  workers::ContextPack pack;
  try {
    workers::Packwright builder(repository);
    workers::ContextPackOptions options;
    options.token_budget = token_budget;
    options.include_snippets = true;
    options.repo_root = *repo_root;
    options.prefer_kinds = {"class", "function", "method"};
    options.source_only = true;
    options.seed_symbols = seeds;
    pack = builder.build_context_pack(*query, options);
  } catch (const std::exception&) {
    rethrow_if_cancelled();
    return {};
  }

  CodeContext context;
  context.seeded = !seeds.empty();
  std::vector<std::string> blocks;
  for (const Json& entry : pack.symbols) {
    const std::string fqn = text_or_empty(entry, "fqn");
    const std::string path = slashes(text_or_empty(entry, "file"));
    if (fqn.empty() || path.empty()) continue;
    const std::int64_t start = line_of(entry);
    context.citations.push_back(citation(path, start, start));
    const std::string header = "### " + fqn + " (" + text_or_empty(entry, "kind") + ") \u2014 " + path +
                               ":L" + std::to_string(start);
    blocks.push_back(code_block(header, entry));
  }
  context.text = text::join(blocks, "\n\n");
  return context;
}

OptionalTexts _parse_file_request(const OptionalText& content) {
  std::string reply = text::strip(content.value_or(""));
  if (reply.find("need_files") == std::string::npos) return std::nullopt;
  if (reply.starts_with(kFence)) reply = strip_fence(reply);

  std::optional<Json> value;
  if (Json whole = Json::parse(reply, nullptr, false); !whole.is_discarded()) {
    value = std::move(whole);
  } else {
    value = first_braced_value(reply);
  }
  if (!value || !value->is_object()) return std::nullopt;
  const auto files = value->find("need_files");
  if (files == value->end() || !files->is_array() || files->empty()) return std::nullopt;

  std::vector<std::string> names;
  for (const Json& entry : *files) {
    std::string name = text::strip(entry_text(entry));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> _resolve_indexed_files(storage::Repository& repository,
                                                const std::vector<std::string>& names, std::int64_t limit) {
  std::vector<std::string> indexed;
  for (const std::string& path : repository.file_path_rows()) indexed.push_back(slashes(path));

  std::vector<std::string> resolved;
  std::unordered_set<std::string> seen;
  for (const std::string& requested : names) {
    const std::string name = text::lstrip(text::strip(slashes(requested)), "./");
    if (name.empty()) continue;
    const std::string suffix = "/" + name;
    for (const std::string& path : indexed) {
      if ((path == name || path.ends_with(suffix)) && seen.insert(path).second) resolved.push_back(path);
    }
  }
  resolved.resize(std::min(resolved.size(), static_cast<std::size_t>(std::max<std::int64_t>(limit, 0))));
  return resolved;
}

RenderedFiles _render_indexed_files(storage::Repository& repository, const std::vector<std::string>& paths,
                                    const std::optional<std::filesystem::path>& repo_root,
                                    std::int64_t token_budget, const TokenEstimator& estimate_tokens,
                                    std::int64_t per_file_chars) {
  std::optional<ConfinedRoot> root;
  if (repo_root) {
    try {
      root.emplace(*repo_root);
    } catch (const utils::OSError&) {
      // No readable root: every file is shown as its symbol listing.
    }
  }
  const std::size_t file_chars = static_cast<std::size_t>(std::max<std::int64_t>(per_file_chars, 0));

  RenderedFiles rendered;
  std::vector<std::string> blocks;
  std::int64_t used = 0;
  for (const std::string& path : paths) {
    const std::optional<models::File> file = repository.get_file_by_path(path);
    if (!file || !file->id()) continue;

    std::string block;
    if (std::optional<std::string> content = shown_content(root ? &*root : nullptr, path, file_chars)) {
      block = "#### " + path + "\n" + std::string(kFence) + "\n" + *content + "\n" + std::string(kFence);
      rendered.citations.push_back(citation(path, 0, 0));
    } else {
      block = symbol_listing(path, repository.get_symbols_by_file(*file->id()), rendered.citations);
    }

    const std::int64_t cost = estimate_tokens(block);
    if (used + cost > token_budget && !blocks.empty()) break;
    blocks.push_back(std::move(block));
    used += cost;
  }
  rendered.text = text::join(blocks, "\n\n");
  return rendered;
}

}  // namespace halvet_mordane::actiondesk
