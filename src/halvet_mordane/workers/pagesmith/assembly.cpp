// The grounding of one page: every other evidence source asked in one fixed order, so that an
// unchanged index and working tree give the same text byte for byte (the page build hashes it to reuse
// earlier prose), and one token budget shared between the non-symbol evidence and the symbol blocks.
// The symbol blocks always keep a floor share of it: the code is what the page must describe.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/jsonread.h"
#include "halvet_mordane/workers/pagesmith/planning.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::line_member;
using pagesmith_detail::string_member;

namespace {

// Caps on what a page takes in before the token budget is applied: symbols from its own files,
// README characters, manifest files, and characters per manifest.
constexpr std::int64_t kOwnSymbols = 60;
constexpr std::size_t kReadmeChars = 4000;
constexpr std::size_t kManifests = 6;
constexpr std::size_t kManifestChars = 2000;

// A working-tree file bound for the model, secrets replaced; "" when it cannot be read or its
// redaction fails, so that the block is left out rather than sent as it stands.
std::string redacted_or_nothing(const fs::path& repo_root, const fs::path& path, std::size_t max_chars) {
  try {
    return read_redacted(repo_root, path, max_chars);
  } catch (const std::exception&) {
    return {};
  }
}

// Evidence the builder composed from committed page-set files (business-context.json, digests.json)
// or the index, secrets replaced; "" when its redaction fails, so that the block is left out.
std::string redacted_block(const std::string& text) {
  if (text.empty()) return text;
  try {
    return redact_secrets(text);
  } catch (const std::exception&) {
    return {};
  }
}

// A citation of one line. Evidence that stands for a whole file, such as a manifest or a file in
// scope, passes 0 as its line.
PageJson seed(const std::string& path, std::int64_t line) {
  return {{"path", path}, {"line_start", line}, {"line_end", line}};
}

// Takes `first` by value so that a caller done with its list can move it in. Order is kept and
// duplicates stay; callers that need unique records pass the result to `_dedupe_symbols`.
std::vector<PageJson> concat(std::vector<PageJson> first, const std::vector<PageJson>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

}  // namespace

PageGrounder::PageGrounding PageGrounder::_gather_context(const PagePlan& plan) {
  return _gather_context(plan, _embed_topic(plan.topic));
}

// Collects non-symbol evidence in `lines` and ranked symbol records in `candidates`, then fits
// both into one budget. Along the way `files` and `seeds` record where the evidence came from, for
// the caller.
PageGrounder::PageGrounding PageGrounder::_gather_context(const PagePlan& plan,
                                                          const std::optional<TopicVector>& topic) {
  Packwright packer(_repository);

  // Paths are stored with forward slashes because the partition of the candidates further down
  // compares them with symbol files in that same form. For a page that is no anchor the set stays
  // empty.
  std::set<std::string> scope_files;
  const bool anchor = _ANCHOR_LEVELS.contains(plan.level) && !plan.source_files.empty();
  if (anchor) {
    for (const std::string& path : plan.source_files) scope_files.insert(forward_slashed(path));
  }

  std::vector<PageJson> own_syms;
  std::set<std::string> deep_fqns;
  if (anchor) {
    // This runs before the pack is built: the names chosen for deep treatment decide how snippets
    // and callees are attached here, and are also handed to the packer through
    // `options.deep_fqns`.
    own_syms = _symbols_for_files(plan.source_files, kOwnSymbols);
    deep_fqns = _select_deep_treatment(own_syms);
    _attach_snippets(own_syms, deep_fqns);
    _attach_callees(own_syms, deep_fqns);
  }

  // The same figure limits the context pack and, later, the assembled text, so a change to it
  // moves both.
  const std::int64_t budget = answer_budget(_wiki_config, _run._budget_scale);
  ContextPackOptions options;
  options.token_budget = budget;
  options.component_filter = plan.component;
  options.include_snippets = true;
  options.repo_root = _paths.repo_root;
  options.prefer_kinds = _prefer_kinds_for(plan.level);
  options.source_only = true;
  options.wide_match = true;
  options.deep_fqns = deep_fqns;
  const ContextPack pack = packer.build_context_pack(plan.topic, options);

  std::vector<std::string> lines;
  std::set<std::string> files;
  std::vector<PageJson> seeds;
  const bool framing_page = plan.level == "project" || plan.level == "guide";

  // Project and guide pages get the full business context; other pages get the form made by
  // `_format_business_anchor`.
  if (_run._business_context && !_run._business_context->empty()) {
    std::string text = redacted_block(framing_page ? _format_business_context(*_run._business_context)
                                                   : _format_business_anchor(*_run._business_context));
    if (!text.empty()) lines.push_back(std::move(text));
  }
  if (framing_page) {
    if (const std::optional<fs::path> readme = find_readme(_paths.repo_root)) {
      const std::string text = redacted_or_nothing(_paths.repo_root, *readme, kReadmeChars);
      if (!text.empty()) {
        const std::string rel =
            forward_slashed(readme->lexically_relative(_paths.repo_root).generic_string());
        lines.push_back("## README (" + rel + ")\n" + text + "\n");
        // Listed as a source only once its text has been added, so an unreadable README leaves
        // neither a block nor a file entry.
        files.insert(rel);
      }
    }
  }
  if (plan.level == "project") {
    if (std::string summary = redacted_block(components_summary(_facts)); !summary.empty())
      lines.push_back(std::move(summary));
  }
  if (_is_synthesis_page(plan) && !_run._page_digests.empty()) {
    DigestGrounding digests = _format_digests(plan);
    // The digests' files and seeds are taken over only if the block survives redaction; otherwise
    // the page would cite sources whose text it does not show.
    if (std::string block = redacted_block(digests.block); !block.empty()) {
      lines.push_back(std::move(block));
      files.insert(digests.source_files.begin(), digests.source_files.end());
      seeds.insert(seeds.end(), digests.seed_citations.begin(), digests.seed_citations.end());
    }
  }
  if (plan.level == "dependencies") {
    const std::vector<std::string>& manifests = _probes.manifest_files();
    // The cap counts positions, not blocks shown: a manifest that cannot be read still uses up one
    // of the six.
    for (std::size_t i = 0; i < manifests.size() && i < kManifests; ++i) {
      const std::string text =
          redacted_or_nothing(_paths.repo_root, _paths.repo_root / manifests[i], kManifestChars);
      if (text.empty()) continue;
      const std::string path = forward_slashed(manifests[i]);
      lines.push_back("## Manifest (" + path + ")\n" + text + "\n");
      // The manifest's text is shown either way, but it becomes a source and a seed only if the
      // index knows the file.
      if (_repository.get_file_by_path(path)) {
        files.insert(path);
        seeds.push_back(seed(path, 0));
      }
    }
    if (std::string summary = redacted_block(components_summary(_facts)); !summary.empty())
      lines.push_back(std::move(summary));
  }
  // Computed in the order they are shown: each may fill per-build caches the next one reads.
  for (std::string block : {_activity_block(plan), _diagrams._dependency_edges_block(plan),
                            _diagrams._cycles_block(plan), _diagrams._tests_block(plan)}) {
    if (!block.empty()) lines.push_back(std::move(block));
  }

  // Symbols recorded for correcting this page go ahead of the pack's, and hybrid search results
  // come last.
  std::vector<PageJson> pack_syms;
  if (const auto correction = _run._correction_symbols.find(plan.page_id);
      correction != _run._correction_symbols.end())
    pack_syms = correction->second;
  pack_syms = concat(std::move(pack_syms), pack.symbols);
  const std::vector<PageJson> hybrid = _hybrid_symbol_candidates_from(topic);
  std::vector<PageJson> candidates =
      hybrid.empty() ? std::move(pack_syms) : _dedupe_symbols(concat(pack_syms, hybrid));

  if (anchor) {
    std::string listing = "## Files in scope\n";
    for (std::size_t i = 0; i < plan.source_files.size() && i < _MAX_MODULE_FILE_LISTING; ++i)
      listing += "- " + plan.source_files[i] + "\n";
    lines.push_back(std::move(listing));
    files.insert(scope_files.begin(), scope_files.end());
    for (const std::string& path : plan.source_files) seeds.push_back(seed(path, 0));
    // The page's own symbols lead. The partition then also pulls forward pack or hybrid records
    // from files in scope, and being stable it keeps the ranking inside both groups.
    candidates = _dedupe_symbols(concat(std::move(own_syms), candidates));
    std::stable_partition(candidates.begin(), candidates.end(), [&](const PageJson& record) {
      return scope_files.contains(forward_slashed(string_member(record, "file")));
    });
  }

  std::vector<std::string> symbols;
  std::vector<std::string> symbol_blocks;
  // Names, files and seeds are gathered from every candidate, before the budget decides which
  // blocks stay, so they can cover more than the final text shows.
  for (const PageJson& record : candidates) {
    const std::string fqn = string_member(record, "fqn");
    const std::string file = forward_slashed(string_member(record, "file"));
    const std::int64_t start = line_member(record, "line");
    if (!fqn.empty()) symbols.push_back(fqn);
    if (!file.empty()) {
      files.insert(file);
      seeds.push_back(seed(file, start));
    }
    symbol_blocks.push_back(_symbol_block(record, file));
  }

  std::string non_symbol = utils::text::join(lines, "\n\n");
  // Symbols get what the other evidence leaves, but at least the floor share. If the floor were
  // 0.5, a budget of 8000 with 6000 tokens of other evidence would give max(4000, 2000) = 4000.
  const std::int64_t sym_budget =
      std::max(static_cast<std::int64_t>(static_cast<double>(budget) * _SYM_BUDGET_FLOOR),
               budget - estimate_tokens(non_symbol));
  const std::vector<std::string> kept_blocks = _assemble_blocks(symbol_blocks, sym_budget);
  // The other evidence is cut to what the kept blocks really use, not to their allowance: in that
  // example, blocks of 3500 tokens leave it 4500. The clamp keeps the limit from going negative if
  // the blocks overrun.
  const std::int64_t left =
      std::max<std::int64_t>(0, budget - estimate_tokens(utils::text::join(kept_blocks, "\n\n")));
  non_symbol = _truncate_to_tokens(non_symbol, left);

  std::vector<std::string> parts;
  if (!non_symbol.empty()) parts.push_back(std::move(non_symbol));
  for (const std::string& block : kept_blocks) {
    if (!block.empty()) parts.push_back(block);
  }
  // The files come out of a set, sorted and unique; symbols and seeds keep the order in which they
  // were gathered and may repeat.
  return {
      utils::text::join(parts, "\n\n"), std::move(symbols), {files.begin(), files.end()}, std::move(seeds)};
}

}  // namespace halvet_mordane::workers
