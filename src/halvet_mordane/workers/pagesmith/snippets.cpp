// Deep treatment: which functions of a page get their whole body, the source lines of symbols read
// from the working tree, and the static call targets of the deep set.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <tuple>
#include <utility>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers {

namespace {

namespace fs = std::filesystem;

std::int64_t int_at(const PageJson& record, std::string_view key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

std::string text_at(const PageJson& record, std::string_view key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The symbol id of a record; nothing when it has none or it is not a whole number.
std::optional<std::int64_t> sid_of(const PageJson& record) {
  const auto found = record.find("sid");
  if (found == record.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

bool has_sid(const PageJson& record) {
  const auto found = record.find("sid");
  return found != record.end() && !found->is_null();
}

double score_at(const std::map<std::string, double>& scores, const std::string& path) {
  const auto found = scores.find(path);
  return found != scores.end() ? found->second : 0.0;
}

double risk_at(const PageJson& hotspots, const std::string& path) {
  const auto found = hotspots.find(path);
  if (found == hotspots.end() || !found->is_object()) return 0.0;
  const auto risk = found->find("risk_score");
  return risk != found->end() && risk->is_number() ? risk->get<double>() : 0.0;
}

// Lines `first`..`last` (1-based) of an opened file, each with its line end, every line-end convention
// read as "\n". Reads block by block and stops as soon as line `last` is complete, so a snippet from
// the head of a large file costs one block; never reads more than `max_bytes`, and a line cut by that
// cap is dropped.
std::string read_line_range(int fd, std::int64_t first, std::int64_t last, std::uint64_t max_bytes) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::string wanted;
  std::string buffer(kBlock, '\0');
  std::int64_t line = 1;
  std::size_t line_start = 0;  // where the current line begins in `wanted`
  bool after_cr = false;
  std::uint64_t total = 0;
  bool capped = false;
  const auto end_line = [&] {
    if (line >= first) wanted += '\n';
    ++line;
    line_start = wanted.size();
  };
  while (line <= last) {
    const std::uint64_t room = max_bytes - total;
    if (room == 0) {
      capped = true;
      break;
    }
    const ssize_t got =
        ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, room)));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError(errno, "read");
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    for (ssize_t i = 0; i < got && line <= last; ++i) {
      const char c = buffer[static_cast<std::size_t>(i)];
      if (after_cr) {
        after_cr = false;
        if (c == '\n') continue;
      }
      if (c == '\r') {
        after_cr = true;
        end_line();
      } else if (c == '\n') {
        end_line();
      } else if (line >= first) {
        wanted += c;
      }
    }
  }
  if (capped && line <= last) wanted.resize(line_start);
  return wanted;
}

// How a deep-treatment candidate ranks: fan-in, file PageRank, file churn risk, body size, name.
using DeepKey = std::tuple<std::int64_t, double, double, std::int64_t, std::string>;

}  // namespace

std::set<std::string> PageGrounder::_select_deep_treatment(const std::vector<PageJson>& symbols) {
  const PageJson& hotspots = _hotspots();
  const std::map<std::string, double>& pagerank = _facts.file_pagerank();
  std::vector<DeepKey> candidates;
  for (const PageJson& record : symbols) {
    const std::string kind = text_at(record, "kind");
    if (kind != "function" && kind != "method") continue;
    const std::int64_t size = int_at(record, "end_line") - int_at(record, "line");
    if (!has_sid(record) || size <= 0) continue;
    std::int64_t fan_in = 0;
    try {
      const std::optional<std::int64_t> sid = sid_of(record);
      if (!sid) throw utils::ValueError("symbol id is not an integer");
      fan_in = _repository.get_incoming_edge_count(*sid);
    } catch (const std::exception& error) {
      _warnings.warn("deep treatment", error);
    }
    const std::string path = forward_slashed(text_at(record, "file"));
    candidates.emplace_back(fan_in, score_at(pagerank, path), risk_at(hotspots, path), size,
                            text_at(record, "fqn"));
  }
  std::stable_sort(candidates.begin(), candidates.end(), std::greater<>());
  std::set<std::string> deep;
  for (std::size_t i = 0; i < candidates.size() && i < _DEEP_TREATMENT_MAX; ++i) {
    const std::string& fqn = std::get<4>(candidates[i]);
    if (!fqn.empty()) deep.insert(fqn);
  }
  return deep;
}

std::optional<std::string> PageGrounder::_read_body(std::string_view rel_path, std::int64_t start,
                                                    std::int64_t end, std::int64_t max_lines) {
  if (start < 1 || end < start || max_lines < 1) return std::nullopt;
  // A committed link may point anywhere: it is followed only while it stays inside the repository,
  // and the file is then opened by its resolved path, which no component link can redirect.
  const std::optional<std::string> relative =
      confined_relative(_paths.repo_root, _paths.repo_root / fs::path(rel_path));
  if (!relative) return std::nullopt;
  std::string raw;
  try {
    const utils::safe_open::ConfinedRoot root(_paths.repo_root);
    utils::safe_open::OpenedFile opened = root.open_regular(*relative);
    const std::int64_t last = std::min(end, start + max_lines - 1);
    raw = read_line_range(opened.fd.get(), start, last, _paths.max_file_bytes);
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    // Not a regular file, or a path the confined open refuses.
    return std::nullopt;
  }
  const std::string text = utils::text::rstrip(utils::text::decode_utf8_replace(raw));
  if (text.empty()) return std::nullopt;
  try {
    return redact_secrets(text);
  } catch (const std::exception& error) {
    _warnings.warn("snippets", error);
    return std::nullopt;
  }
}

void PageGrounder::_attach_snippets(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns) {
  std::int64_t total = 0;
  const std::size_t walked = std::min(symbols.size(), _OWN_SNIPPET_SYMBOLS);
  for (std::size_t i = 0; i < walked; ++i) {
    PageJson& record = symbols[i];
    if (!text_at(record, "snippet").empty() || total >= _OWN_SNIPPET_TOTAL) continue;
    const std::int64_t start = int_at(record, "line");
    const std::int64_t end = int_at(record, "end_line");
    if (end < start) continue;
    const std::int64_t cap =
        std::min(deep_fqns.contains(text_at(record, "fqn")) ? _DEEP_BODY_LINES : _OWN_BOUNDED_LINES,
                 _OWN_SNIPPET_TOTAL - total);
    std::optional<std::string> body = _read_body(text_at(record, "file"), start, end, cap);
    if (!body) continue;
    total += static_cast<std::int64_t>(std::count(body->begin(), body->end(), '\n')) + 1;
    record["snippet"] = std::move(*body);
  }
}

void PageGrounder::_attach_callees(std::vector<PageJson>& symbols, const std::set<std::string>& deep_fqns) {
  for (PageJson& record : symbols) {
    if (!deep_fqns.contains(text_at(record, "fqn")) || !has_sid(record)) continue;
    std::vector<models::Symbol> targets;
    try {
      const std::optional<std::int64_t> sid = sid_of(record);
      if (!sid) throw utils::ValueError("symbol id is not an integer");
      for (const auto& [target, edge] : _repository.get_outgoing_edges(*sid)) {
        if (edge.kind() == "call" && target.id() && *target.id() != 0) targets.push_back(target);
      }
    } catch (const std::exception& error) {
      _warnings.warn("callees", error);
      continue;
    }
    if (targets.empty()) continue;
    if (targets.size() > _MAX_CALLEES) targets.erase(targets.begin() + _MAX_CALLEES, targets.end());
    const std::unordered_map<std::int64_t, std::string> paths = _repository.get_file_paths_batch(targets);
    PageJson callees = PageJson::array();
    for (const models::Symbol& target : targets) {
      const auto found = paths.find(*target.id());
      const std::string path =
          found != paths.end() && !found->second.empty() ? forward_slashed(found->second) : "";
      callees.push_back(path.empty()
                            ? target.name()
                            : target.name() + " [" + path + ":L" + std::to_string(target.start_line()) + "]");
    }
    record["callees"] = std::move(callees);
  }
}

}  // namespace halvet_mordane::workers
