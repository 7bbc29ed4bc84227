// Recent git churn: the hotspot map of one build and the "Recent activity" block it renders.

#include <algorithm>
#include <exception>
#include <utility>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/workers/pagesmith/block_warnings.h"
#include "halvet_mordane/workers/pagesmith/build_run.h"
#include "halvet_mordane/workers/pagesmith/diagrams.h"
#include "halvet_mordane/workers/pagesmith/grounding.h"
#include "halvet_mordane/workers/pagesmith/index_facts.h"
#include "halvet_mordane/workers/pagesmith/probes.h"
#include "halvet_mordane/workers/pagesmith/steering.h"

namespace halvet_mordane::workers {

namespace {

constexpr std::size_t kActivityRows = 8;

// A count in decimal, or a risk score in its shortest round-trip form; 0 when absent.
std::string number_text(const PageJson& record, std::string_view key) {
  const auto found = record.find(key);
  if (found == record.end() || !found->is_number()) return "0";
  return utils::pyjson::dumps(*found);
}

// The file a hotspot record names, as text; "" when it names none.
std::string name_of(const PageJson& record) {
  const auto found = record.find("name");
  if (found == record.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : utils::pyjson::dumps(*found);
}

double risk_of(const PageJson& record) {
  const auto found = record.find("risk_score");
  return found != record.end() && found->is_number() ? found->get<double>() : 0.0;
}

}  // namespace

const PageJson& PageGrounder::_hotspots() {
  if (_run._hotspots_cache) return *_run._hotspots_cache;
  PageJson map = PageJson::object();
  try {
    const PageJson result = _repository.get_hotspots(_paths.repo_root, "90d", _paths.branch, "file", 50);
    const PageJson listed =
        result.is_object() ? result.value("hotspots", PageJson::array()) : PageJson::array();
    if (listed.is_array()) {
      for (const PageJson& record : listed) {
        const std::string key = forward_slashed(name_of(record));
        if (key.empty()) continue;
        map[key] = record;
      }
    }
  } catch (const std::exception& error) {
    // The map stays empty for the whole build: churn is a bonus, and asking git again per page would
    // only repeat the failure.
    _warnings.warn("recent activity", error);
    map = PageJson::object();
  }
  _run._hotspots_cache = std::move(map);
  return *_run._hotspots_cache;
}

std::string PageGrounder::_activity_block(const PagePlan& plan) {
  if (plan.level != "module" && plan.level != "project" && plan.level != "guide") return "";
  const PageJson& hotspots = _hotspots();
  if (hotspots.empty()) return "";

  std::vector<std::pair<std::string, const PageJson*>> rows;
  if (!plan.source_files.empty()) {
    for (const std::string& path : plan.source_files) {
      const std::string key = forward_slashed(path);
      const auto found = hotspots.find(key);
      if (found != hotspots.end()) rows.emplace_back(key, &*found);
    }
  } else {
    for (const auto& item : hotspots.items()) rows.emplace_back(item.key(), &item.value());
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return risk_of(*a.second) > risk_of(*b.second); });
    if (rows.size() > kActivityRows) rows.resize(kActivityRows);
  }
  if (rows.empty()) return "";

  std::string block = "## Recent activity (git, last 90d)\n";
  for (std::size_t i = 0; i < rows.size() && i < kActivityRows; ++i) {
    const PageJson& record = *rows[i].second;
    block += "- " + rows[i].first + ": " + number_text(record, "commits") + " commits, +" +
             number_text(record, "additions") + "/-" + number_text(record, "deletions") + " (risk " +
             number_text(record, "risk_score") + ")\n";
  }
  return block;
}

}  // namespace halvet_mordane::workers
