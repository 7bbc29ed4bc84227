// Lint findings, the per-kind cap and the helpers every check shares.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagecheck.h"
#include "halvet_mordane/workers/pagecheck/internal.h"

namespace halvet_mordane::workers::pagecheck_detail {

// Holds the tolerant readers for JSON rows and the builders of findings. The readers answer an
// absent or mistyped field with null, empty text or an empty list, so checks can read rows without
// testing each key first. Findings share one object shape, made by _finding, and _cap relies on
// its severity field when it shortens a list.
journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.pagecheck");
  return log;
}

// The reference points into `row` or to a shared static null, so `row` must outlive it; do not
// pass a temporary and keep the result.
const Json& member(const Json& row, const char* key) {
  static const Json kNull;
  if (!row.is_object()) return kNull;
  const auto found = row.find(key);
  return found == row.end() ? kNull : *found;
}

// Null has a repr too, so an absent field does not come out as empty text; text_or_empty is the
// one for that.
std::string text_form(const Json& value) {
  return value.is_string() ? value.get<std::string>() : utils::pyjson::repr(value);
}

std::string text_or_empty(const Json& row, const char* key) {
  const Json& value = member(row, key);
  return utils::pyjson::truthy(value) ? text_form(value) : std::string();
}

const std::vector<Json>& array_items(const Json& row, const char* key) {
  static const std::vector<Json> kNone;
  const Json& value = member(row, key);
  return value.is_array() ? value.get_ref<const Json::array_t&>() : kNone;
}

}  // namespace halvet_mordane::workers::pagecheck_detail

namespace halvet_mordane::workers::pagecheck {

// Group 1 is the target without its fragment: "[x](a.md#top)" yields "a.md". A bare "(#top)" does
// not match, as the group needs a character before the "#".
const utils::regex::Regex& _MD_LINK_RE() {
  static const utils::regex::Regex pattern(R"(\]\(([^)#\s]+?)(?:#[^)]*)?\))");
  return pattern;
}

const utils::regex::Regex& _FENCE_RE() {
  static const utils::regex::Regex pattern(R"(^\s*(```|~~~))");
  return pattern;
}

// Lower ranks are more severe; an unknown word ranks after "low".
int severity_rank(std::string_view severity) {
  if (severity == "high") return 0;
  if (severity == "medium") return 1;
  if (severity == "low") return 2;
  return 3;
}

LintJson _finding(std::string severity, std::string kind, LintJson pages, std::string detail) {
  LintJson finding = LintJson::object();
  finding["severity"] = std::move(severity);
  finding["kind"] = std::move(kind);
  finding["pages"] = std::move(pages);
  finding["detail"] = std::move(detail);
  return finding;
}

// Keeps the first findings in their given order and adds one line for the rest, so a capped list
// is one longer than the limit: three too many end in "...and 3 more". The added line takes the
// severity of the first finding.
std::vector<LintJson> _cap(std::vector<LintJson> items, std::string_view kind) {
  if (items.size() <= _MAX_FINDINGS_PER_KIND) return items;
  const std::size_t dropped = items.size() - _MAX_FINDINGS_PER_KIND;
  items.resize(_MAX_FINDINGS_PER_KIND);
  std::string severity = items.front()["severity"].get<std::string>();
  items.push_back(
      _finding(std::move(severity), std::string(kind), LintJson::array(),
               "...and " + std::to_string(dropped) + " more '" + std::string(kind) + "' findings (capped)."));
  return items;
}

// Only backslashes change; case, "." parts and doubled slashes stay as they are.
std::string _norm(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Fence lines are dropped along with what they enclose, so line numbers in the result differ from
// the input. A fence left open drops everything after it.
std::string _strip_fences(std::string_view text) {
  std::vector<std::string> kept;
  bool in_fence = false;
  for (std::string& line : utils::text::splitlines(text)) {
    if (_FENCE_RE().match(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence) kept.push_back(std::move(line));
  }
  return utils::text::join(kept, "\n");
}

}  // namespace halvet_mordane::workers::pagecheck
