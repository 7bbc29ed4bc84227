// The planned-page and build-result records, the module's patterns, and the text and file helpers
// shared by the page-set code: hashes, times, the first paragraph of a page, the JSON object of a
// chat reply, slugs, and the writer of page-set files.

#include "halvet_mordane/workers/pagesmith/records.h"

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::workers {

// Gives the page builder its result record, its patterns and its text helpers. A chat reply passes
// through `_extract_json_object`, which removes an outer fence with `_strip_code_fences` and falls
// back to cutting out the first balanced object when the whole text does not parse. Whether a plan
// has children steers two answers here: such a plan reports no source files of its own and counts
// as a synthesis page. The patterns are built on first use and shared afterwards.
const std::vector<std::string>& PagePlan::stored_source_files() const {
  static const std::vector<std::string> kNone;
  return children.empty() ? source_files : kNone;
}

PageJson WikiBuildResult::to_dict() const {
  PageJson out = PageJson::object();
  out["pages_built"] = pages_built;
  out["pages_skipped"] = pages_skipped;
  out["pages_unchanged"] = pages_unchanged;
  out["pages_failed"] = pages_failed;
  out["pages_pruned"] = pages_pruned;
  out["pages_corrected"] = pages_corrected;
  out["files_covered"] = files_covered;
  out["tokens_in"] = tokens_in;
  out["tokens_out"] = tokens_out;
  out["duration_s"] = duration_s;
  out["git_commit"] = git_commit;
  out["used_llm"] = used_llm;
  out["errors"] = errors;
  // A missing summary becomes an empty object and missing amendments an empty array, so both keys
  // are present with a stable type.
  out["lint"] = lint ? *lint : PageJson::object();
  out["amendments"] = amendments ? *amendments : PageJson::array();
  return out;
}

// Skipped and pruned pages do not count as success: three failed and two skipped is true, while a
// single unchanged page makes it false.
bool every_page_failed(const WikiBuildResult& result) {
  return result.pages_failed > 0 && result.pages_built == 0 && result.pages_unchanged == 0 &&
         result.pages_corrected == 0;
}

const utils::regex::Regex& _FENCE_RE() {
  static const utils::regex::Regex pattern(R"(^\s*(?:```|~~~))");
  return pattern;
}

const utils::regex::Regex& _CITATION_RE() {
  // "[src/a.py:L10-L20]" yields "src/a.py", "10" and "20"; "[src/a.py:10]" leaves the third group
  // unmatched. The path needs a dot and an extension, and may not contain spaces, backticks or
  // pipes.
  static const utils::regex::Regex pattern(R"(\[([^\]\s`|]+?\.[A-Za-z0-9_]+):L?(\d+)(?:\s*-\s*L?(\d+))?\])");
  return pattern;
}

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFence = "```";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string _now_iso() {
  return utils::timefmt::isoformat(utils::timefmt::now_utc());
}

std::string _text_hash(std::string_view text) {
  return utils::digest::sha256_hex(text);
}

std::string _first_paragraph(std::string_view text, std::size_t max_chars) {
  static const utils::regex::Regex kBlankLine(R"(\n\s*\n)");
  static const utils::regex::Regex kWhiteRun(R"(\s+)");
  for (const std::string& piece : kBlankLine.split(text)) {
    const std::string block = utils::text::strip(piece);
    // A block is judged by its start, so text directly under a heading, with no blank line
    // between, is skipped with it.
    if (block.empty() || block.starts_with('#') || block.starts_with(kFence)) continue;
    // White space is collapsed before the cut, so `max_chars` counts the text as returned.
    return utils::text::cp_cut(kWhiteRun.sub(" ", block), max_chars);
  }
  return "";
}

std::string _strip_code_fences(std::string_view s) {
  if (s.starts_with(kFence)) {
    s.remove_prefix(kFence.size());
    while (!s.empty() && is_ascii_letter(s.front())) s.remove_prefix(1);
    if (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  }
  // Trimming only the end keeps offsets in `trailing` valid for `s`. For "{}\n```" the fence
  // starts at 3 and the line feed before it is dropped too, leaving "{}".
  const std::string trailing = utils::text::rstrip(s);
  if (trailing.ends_with(kFence)) {
    std::size_t end = trailing.size() - kFence.size();
    if (end > 0 && trailing[end - 1] == '\n') --end;
    s = s.substr(0, end);
  }
  return utils::text::strip(s);
}

PageJson _extract_json_object(std::string_view reply) {
  std::string text = utils::text::strip(reply);
  if (text.starts_with(kFence)) text = _strip_code_fences(text);
  PageJson value;
  try {
    value = utils::pyjson::loads(text);
  } catch (const utils::ValueError&) {
    const std::size_t open = text.find('{');
    // Rethrows the error of the first parse, as does the check for an object that is never closed.
    if (open == std::string::npos) throw;
    // Braces inside JSON strings are text, not structure: a "}" in a value must not end the object.
    std::int64_t depth = 0;
    std::size_t close = std::string::npos;
    bool in_string = false;
    // Stops at the brace that balances the first one, so prose or further objects after it are
    // ignored. In `{"a": "}"} done` the quoted brace is passed over and the next one closes the
    // object.
    for (std::size_t i = open; i < text.size() && close == std::string::npos; ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;  // the escaped character, a quote included
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        close = i;
      }
    }
    if (close == std::string::npos) throw;
    value = utils::pyjson::loads(std::string_view(text).substr(open, close - open + 1));
  }
  // A reply that parses whole as an array ends here; it is not searched for an object inside.
  if (!value.is_object()) throw utils::ValueError("expected a JSON object");
  return value;
}

std::string _slug(std::string_view text) {
  const std::string lowered = utils::text::lower(text);
  std::string slug;
  bool pending_hyphen = false;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The hyphen is written only once another letter or digit follows, so runs collapse and none
      // is left at either end: " API / v2!" becomes "api-v2".
      if (pending_hyphen && !slug.empty()) slug += '-';
      pending_hyphen = false;
      slug += c;
    } else {
      pending_hyphen = true;
    }
  }
  return slug.empty() ? "page" : slug;
}

bool _is_synthesis_page(const PagePlan& plan) {
  // A module page split by `_decompose_oversized` qualifies through its children, although its
  // level is still "module".
  return plan.page_id == "overview" || plan.page_id == "architecture" || plan.level == "guide" ||
         !plan.children.empty();
}

void _atomic_write(const fs::path& path, std::string_view content) {
  // No mode given: a new page-set file gets the umask's, a replaced one keeps its own.
  utils::write_file_atomically(path, content, {.create_parents = true});
}

}  // namespace halvet_mordane::workers
