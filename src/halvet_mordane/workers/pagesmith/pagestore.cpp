// The choice of the pages a build must (re)write, the file back-fill of pages planned without files,
// and the retrieval chunks of a page with their vectors.

#include "halvet_mordane/workers/pagesmith/pagestore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/page_fields.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/internal.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::logger;

namespace {

// --- chunks -----------------------------------------------------------------------------------------

std::string join_lines(const std::vector<std::string>& lines) {
  return utils::text::strip(utils::text::join(lines, "\n"));
}

std::string heading_text(const std::string& line) {
  return utils::text::strip(utils::text::lstrip(line, "#"));
}

const std::string& citation_path(const PageJson& citation) {
  if (!citation.is_object() || !citation.contains("path")) throw utils::KeyError("path");
  return citation.at("path").get_ref<const std::string&>();
}

std::map<std::string, PageJson> as_mapping(const std::vector<std::pair<std::string, std::string>>& hashes) {
  std::map<std::string, PageJson> mapping;
  for (const auto& [path, hash] : hashes) mapping[path] = hash;
  return mapping;
}

std::map<std::string, PageJson> as_mapping(const PageJson& stored) {
  std::map<std::string, PageJson> mapping;
  if (!stored.is_object()) return mapping;
  for (const auto& item : stored.items()) mapping[item.key()] = item.value();
  return mapping;
}

std::vector<std::string> stored_files(const PageJson& row) {
  std::vector<std::string> files;
  const auto found = row.find("source_files");
  if (found == row.end() || !found->is_array()) return files;
  for (const PageJson& file : *found) {
    if (file.is_string()) files.push_back(file.get<std::string>());
  }
  return files;
}

// The index's content hash of every file, keyed as cited paths are: backslashes as "/".
std::unordered_map<std::string, std::string> normalised_file_hashes(storage::Repository& repository) {
  std::unordered_map<std::string, std::string> hashes;
  for (auto& [path, hash] : repository.get_file_content_hashes())
    hashes.emplace(forward_slashed(path), std::move(hash));
  return hashes;
}

}  // namespace

PageSetStore::PageSetStore(storage::Repository& repository, PageSetPaths paths,
                           engines::EmbeddingEngine* embedding_engine, const config::WikiConfig& wiki_config,
                           IndexFacts& facts, BuildRun& run)
    : _repository(repository),
      _paths(std::move(paths)),
      _embedding_engine(embedding_engine),
      _wiki_config(wiki_config),
      _facts(facts),
      _run(run) {}

// --- stale pages ------------------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> PageSetStore::_source_hashes(
    const std::vector<std::string>& source_files) {
  std::vector<std::pair<std::string, std::string>> hashes;
  std::unordered_map<std::string, std::size_t> position;
  for (const std::string& given : source_files) {
    std::string path = forward_slashed(given);
    std::optional<models::File> file = _repository.get_file_by_path(path);
    if (!file) continue;
    // Two spellings of one path keep the first place and the last hash, as a mapping would.
    const auto [entry, added] = position.try_emplace(path, hashes.size());
    if (added) {
      hashes.emplace_back(std::move(path), file->content_hash());
    } else {
      hashes[entry->second].second = file->content_hash();
    }
  }
  return hashes;
}

std::vector<std::pair<std::string, std::string>> PageSetStore::_hashes_with_steering(
    const std::vector<std::string>& source_files) {
  std::vector<std::pair<std::string, std::string>> hashes = _source_hashes(source_files);
  if (!_run._steering_hash.empty()) {
    const auto sentinel = std::find_if(hashes.begin(), hashes.end(),
                                       [](const auto& entry) { return entry.first == STEERING_SENTINEL; });
    if (sentinel != hashes.end()) {
      sentinel->second = _run._steering_hash;
    } else {
      hashes.emplace_back(STEERING_SENTINEL, _run._steering_hash);
    }
  }
  return hashes;
}

std::set<std::string> PageSetStore::_select_stale(const std::vector<PagePlan>& plans,
                                                  const std::map<std::string, PageJson>& existing,
                                                  const std::set<std::string>& changed, bool force) {
  std::set<std::string> stale;
  if (force || existing.empty()) {
    for (const PagePlan& plan : plans) stale.insert(plan.page_id);
    return stale;
  }
  for (const PagePlan& plan : plans) {
    const auto row = existing.find(plan.page_id);
    if (row == existing.end()) {
      stale.insert(plan.page_id);
      continue;
    }
    const std::vector<std::string> files =
        plan.source_files.empty() ? stored_files(row->second) : plan.source_files;
    const PageJson stored =
        row->second.is_object() ? row->second.value("source_hashes", PageJson::object()) : PageJson::object();
    if (as_mapping(_hashes_with_steering(files)) != as_mapping(stored)) stale.insert(plan.page_id);
  }
  _add_drifted_citations(plans, existing, stale);
  if (stale.empty() && changed.empty()) return stale;
  // Synthesis pages are written from their detail pages and follow any change; a decomposed parent
  // follows its own children only.
  for (const PagePlan& plan : plans) {
    if (!plan.children.empty()) {
      if (std::any_of(plan.children.begin(), plan.children.end(),
                      [&](const std::string& child) { return stale.contains(child); })) {
        stale.insert(plan.page_id);
      }
    } else if (_is_synthesis_page(plan)) {
      stale.insert(plan.page_id);
    }
  }
  return stale;
}

void PageSetStore::_add_drifted_citations(const std::vector<PagePlan>& plans,
                                          const std::map<std::string, PageJson>& existing,
                                          std::set<std::string>& stale) {
  // A page may cite lines of files that are not among its sources; the hashes above never see an
  // edit there, so each remaining page's citations are judged where they point.
  std::map<std::string, std::vector<storage::CitationAnchor>> anchors;
  bool fetched = false;
  std::unordered_map<std::string, std::string> file_hashes;
  std::unique_ptr<pagecheck::CitationJudge> judge;
  for (const PagePlan& plan : plans) {
    if (stale.contains(plan.page_id) || !existing.contains(plan.page_id)) continue;
    if (!fetched) {
      fetched = true;
      anchors = _repository.get_wiki_citation_anchors(_paths.branch);
      if (anchors.empty()) return;
      file_hashes = normalised_file_hashes(_repository);
      judge = std::make_unique<pagecheck::CitationJudge>(_repository, _paths.repo_root, file_hashes);
    }
    const auto cited = anchors.find(plan.page_id);
    if (cited == anchors.end()) continue;
    if (std::any_of(cited->second.begin(), cited->second.end(), [&](const storage::CitationAnchor& anchor) {
          return judge->drift(anchor).has_value();
        })) {
      stale.insert(plan.page_id);
    }
  }
}

void PageSetStore::_store_citation_anchors(std::int64_t page_fk, const std::vector<PageJson>& citations) {
  // Only the cited files' hashes: a page cites a handful of files, the index may hold many thousands.
  // The build's pages cite the same files again and again, so each is looked up, read and its symbols
  // fetched once per build.
  BuildRun& state = _run;
  for (const PageJson& citation : citations) {
    const std::string path = forward_slashed(pagesmith_detail::string_member(citation, "path"));
    if (path.empty() || !state._anchor_paths_asked.insert(path).second) continue;
    if (const std::optional<models::File> file = _repository.get_file_by_path(path))
      state._anchor_file_hashes.emplace(path, file->content_hash());
  }
  if (!state._anchor_judge)
    state._anchor_judge =
        std::make_shared<pagecheck::CitationJudge>(_repository, _paths.repo_root, state._anchor_file_hashes);
  _repository.replace_wiki_citation_anchors(page_fk, state._anchor_judge->anchors_of(citations));
}

void PageSetStore::_remove_legacy_diagrams_dir() {
  const fs::path directory = _paths.wiki_dir / "diagrams";
  std::error_code error;
  // A link named diagrams is not ours to empty: its entries would be another directory's.
  if (!fs::is_directory(fs::symlink_status(directory, error))) return;
  for (fs::directory_iterator entry(directory, error), end; !error && entry != end; entry.increment(error)) {
    std::error_code ignored;
    if (fs::is_directory(entry->symlink_status(ignored))) continue;
    fs::remove(entry->path(), ignored);
  }
  fs::remove(directory, error);
}

void PageSetStore::_backfill_source_files(PagePlan& plan, const std::vector<std::string>& files) const {
  // A decomposed parent's empty list marks the family; its children own the files.
  if (plan.source_files.empty() && plan.children.empty()) plan.source_files = files;
}

// --- chunks and embeddings --------------------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> PageSetStore::_split_sections(
    std::string_view markdown) const {
  std::vector<std::pair<std::string, std::string>> sections;
  std::vector<std::string> buffer;
  std::string heading;
  bool in_fence = false;
  for (const std::string& line : utils::text::splitlines(markdown)) {
    if (_FENCE_RE().match(line)) {
      in_fence = !in_fence;
    } else if (line.starts_with('#') && !in_fence) {
      if (!buffer.empty()) {
        sections.emplace_back(heading, join_lines(buffer));
        buffer.clear();
      }
      heading = heading_text(line);
    }
    buffer.push_back(line);
  }
  if (!buffer.empty()) sections.emplace_back(heading, join_lines(buffer));
  return sections;
}

std::vector<std::string> PageSetStore::_window(std::string_view text) const {
  const std::vector<std::string> words = utils::text::split(text);
  const std::int64_t size = std::max<std::int64_t>(50, _wiki_config.chunk_words());
  const auto count = static_cast<std::int64_t>(words.size());
  if (count <= size) return {std::string(text)};
  const std::int64_t overlap = std::min<std::int64_t>(_wiki_config.chunk_overlap(), size / 2);
  const std::int64_t step = size - overlap;
  std::vector<std::string> windows;
  for (std::int64_t start = 0; start < count; start += step) {
    const auto first = words.begin() + start;
    const auto last = words.begin() + std::min(count, start + size);
    windows.push_back(utils::text::join(std::vector<std::string>(first, last), " "));
  }
  return windows;
}

std::vector<PageJson> PageSetStore::_chunk_and_embed(std::string_view markdown,
                                                     const std::vector<PageJson>& citations) {
  std::vector<PageJson> chunks;
  // A page's citations name many files, most of them several times, and the paths share long heads
  // ("src/pkg/..."), on which a search led by the first byte stops at every turn: each window is
  // searched once per file, with the C library's search for a byte string. Read at the first window,
  // as the citations always were.
  std::vector<std::string_view> files;  // the distinct paths, ascending
  std::vector<std::size_t> file_of;     // of each citation, its place in `files`
  bool prepared = false;
  for (const auto& [heading, text] : _split_sections(markdown)) {
    for (std::string& window : _window(text)) {
      if (utils::text::strip(window).empty()) continue;
      if (!prepared) {
        prepared = true;
        for (const PageJson& citation : citations) files.push_back(citation_path(citation));
        std::vector<std::string_view> paths = files;
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        for (std::string_view path : paths)
          file_of.push_back(
              static_cast<std::size_t>(std::lower_bound(files.begin(), files.end(), path) - files.begin()));
      }
      std::vector<char> named(files.size(), 0);
      for (std::size_t f = 0; f < files.size(); ++f)
        named[f] = ::memmem(window.data(), window.size(), files[f].data(), files[f].size()) != nullptr;
      PageJson cited = PageJson::array();
      for (std::size_t i = 0; i < citations.size(); ++i) {
        if (named[file_of[i]]) cited.push_back(citations[i]);
      }
      // A window that names none of the page's files still draws on all of them.
      if (cited.empty()) cited = PageJson(citations);
      const std::int64_t tokens = estimate_tokens(window);
      PageJson chunk = PageJson::object();
      chunk["heading"] = heading;
      chunk["content"] = std::move(window);
      chunk["citations"] = std::move(cited);
      chunk["token_count"] = tokens;
      chunks.push_back(std::move(chunk));
    }
  }
  if (chunks.empty()) return chunks;
  if (_embedding_engine == nullptr) throw utils::ValueError("no embedding engine to embed the page's chunks");
  std::vector<std::string> contents;
  contents.reserve(chunks.size());
  for (const PageJson& chunk : chunks) contents.push_back(chunk.at("content").get<std::string>());
  const std::vector<engines::Embedding> vectors = _embedding_engine->embed(contents);
  if (vectors.size() != chunks.size()) {
    throw utils::ValueError("the embedding engine returned " + std::to_string(vectors.size()) +
                            " vectors for " + std::to_string(chunks.size()) + " chunks");
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) chunks[i]["embedding"] = vectors[i];
  return chunks;
}

namespace pagesmith_detail {

storage::WikiPageFields plan_row_fields(const PagePlan& plan, std::string rel_path) {
  storage::WikiPageFields fields;
  fields.description = plan.description;
  fields.importance = plan.importance;
  fields.level = plan.level;
  fields.parent_section = plan.parent_section;
  fields.rel_path = std::move(rel_path);
  return fields;
}

}  // namespace pagesmith_detail

}  // namespace halvet_mordane::workers
