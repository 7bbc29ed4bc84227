// The page body around the chat model: what the model's reply loses before it becomes a page, the
// body of a page built without the model, the page Markdown, and the tidy rules that every clean-up
// shares (blank runs, empty sections). Fenced code passes through every step byte for byte: pages
// quote real code and configuration, and a blank line or a tag inside it is part of what is quoted.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/writing.h"

namespace halvet_mordane::workers {

namespace {

using utils::regex::kDotall;
using utils::regex::kIgnorecase;
using utils::regex::Regex;

// Public services that render diagram text into images from a link: a page must not depend on them,
// nor leak its diagrams to them.
constexpr std::string_view kDiagramServiceHost = "mermaid.ink";
constexpr std::string_view kDiagramServiceLabel = "kroki";

constexpr std::size_t kMaxKeySymbols = 30;

const Regex& external_image_re() {
  static const Regex pattern(R"(!\[[^\]]*\]\(\s*https?://[^)]*\))");
  return pattern;
}

const Regex& model_mermaid_re() {
  static const Regex pattern(R"(```mermaid\b.*?```)", kDotall);
  return pattern;
}

const Regex& diagram_service_link_re() {
  static const Regex pattern("https?://(?:www\\.)?(?:" + utils::regex::escape(kDiagramServiceHost) + "|" +
                             utils::regex::escape(kDiagramServiceLabel) + "\\.\\S+)\\S*");
  return pattern;
}

// Markup that repository text can plant in the model's reply and that a Markdown viewer would run or
// fetch: scripts and frames go with their content, images (tracking pixels) as tags. Lone opening or
// closing tags go too, so that an unclosed script cannot swallow the rest of the page.
const Regex& html_block_re() {
  static const Regex pattern(R"(<(script|iframe)\b[^>]*>.*?</\1\s*>)", kDotall | kIgnorecase);
  return pattern;
}

const Regex& html_tag_re() {
  static const Regex pattern(R"(</?(?:script|iframe)\b[^>]*>|<img\b[^>]*>)", kIgnorecase);
  return pattern;
}

const Regex& heading_re() {
  static const Regex pattern(R"(^#{2,}\s+\S)");
  return pattern;
}

bool is_fence_line(std::string_view line) {
  return _FENCE_RE().match(line).has_value();
}

bool is_blank(std::string_view line) {
  return utils::text::strip(line).empty();
}

// `text` with `rewrite` applied to each run of lines outside fenced code (LF split; a run is handed
// over with the line feeds between its lines); fence lines and fenced code are copied as they are.
std::string rewrite_prose(std::string_view text,
                          const std::function<std::string(std::string_view)>& rewrite) {
  std::vector<std::string> pieces;
  std::vector<std::string> prose;
  const auto flush = [&] {
    if (prose.empty()) return;
    pieces.push_back(rewrite(utils::text::join(prose, "\n")));
    prose.clear();
  };
  bool fenced = false;
  for (std::string& line : utils::text::split(text, "\n")) {
    if (is_fence_line(line)) {
      flush();
      fenced = !fenced;
      pieces.push_back(std::move(line));
    } else if (fenced) {
      pieces.push_back(std::move(line));
    } else {
      prose.push_back(std::move(line));
    }
  }
  flush();
  return utils::text::join(pieces, "\n");
}

// Starts of the LF lines of `text` and whether a match may begin on each: prose lines and fence lines
// that open a region may, lines inside fenced code and the fence lines that close them may not.
struct LineStates {
  std::vector<std::size_t> starts;
  std::vector<bool> open_to_removal;

  explicit LineStates(std::string_view text) {
    bool fenced = false;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      const std::string_view line = text.substr(start, end - start);
      starts.push_back(start);
      if (is_fence_line(line)) {
        open_to_removal.push_back(!fenced);
        fenced = !fenced;
      } else {
        open_to_removal.push_back(!fenced);
      }
      if (end == text.size()) break;
      start = end + 1;
    }
  }

  bool allows(std::size_t offset) const {
    const auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    return open_to_removal[static_cast<std::size_t>(it - starts.begin()) - 1];
  }
};

// The model's own Mermaid fences removed, unless one would begin inside quoted code.
std::string drop_model_mermaid(std::string_view text) {
  const LineStates states(text);
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto found = model_mermaid_re().search(text, from);
    if (!found) break;
    const auto start = static_cast<std::size_t>(found->start());
    const auto end = static_cast<std::size_t>(found->end());
    if (!states.allows(start)) {
      from = start + 1;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    copied = end;
    from = end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string sanitize_prose(std::string_view prose) {
  std::string text = external_image_re().sub("", prose);
  text = diagram_service_link_re().sub("", text);
  text = html_block_re().sub("", text);
  return html_tag_re().sub("", text);
}

}  // namespace

std::string PageWriter::_sanitize_body(std::string_view body) {
  const std::string without_mermaid = drop_model_mermaid(body);
  return utils::text::strip(_collapse_blank_runs(rewrite_prose(without_mermaid, sanitize_prose)));
}

std::string PageWriter::_structural_body(const PagePlan& plan, std::string_view grounding) {
  std::vector<std::string> parts = {plan.description, ""};
  if (!plan.symbols.empty()) {
    parts.emplace_back("## Key Symbols\n");
    const std::size_t shown = std::min(plan.symbols.size(), kMaxKeySymbols);
    for (std::size_t i = 0; i < shown; ++i) parts.push_back("- `" + plan.symbols[i] + "`");
    parts.emplace_back("");
  }
  if (!grounding.empty()) {
    parts.emplace_back("## Details\n");
    parts.emplace_back(
        "_Auto-generated structural summary (no LLM configured). Configure `generation` + "
        "`HALVET_LLM_API_KEY` for full prose._\n");
  }
  return utils::text::join(parts, "\n");
}

std::string PageWriter::_assemble(const PagePlan& plan, std::string_view body, const DiagramList& diagrams) {
  std::vector<std::string> parts = {"# " + plan.title, ""};
  if (!plan.description.empty()) {
    parts.push_back("> " + plan.description);
    parts.emplace_back("");
  }
  parts.push_back(utils::text::strip(body));
  for (const auto& [heading, mermaid] : diagrams) {
    parts.push_back("\n## " + heading + "\n");
    parts.push_back("```mermaid\n" + mermaid + "\n```");
  }
  return utils::text::strip(utils::text::join(parts, "\n")) + "\n";
}

std::string _collapse_blank_runs(std::string_view text) {
  std::vector<std::string> out;
  bool fenced = false;
  bool previous_blank = false;
  for (std::string& line : utils::text::split(text, "\n")) {
    if (is_fence_line(line)) {
      fenced = !fenced;
      out.push_back(std::move(line));
      previous_blank = false;
    } else if (!fenced && is_blank(line)) {
      if (!previous_blank) out.emplace_back();
      previous_blank = true;
    } else {
      out.push_back(std::move(line));
      previous_blank = false;
    }
  }
  return utils::text::join(out, "\n");
}

namespace {

struct Heading {
  std::size_t index;
  std::size_t level;
};

std::size_t _level(std::string_view line) {
  return line.size() - utils::text::lstrip(line, "#").size();
}

std::vector<Heading> headings_of(const std::vector<std::string>& lines) {
  std::vector<Heading> out;
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_fence_line(lines[i])) {
      fenced = !fenced;
    } else if (!fenced && heading_re().match(lines[i])) {
      out.push_back({i, _level(lines[i])});
    }
  }
  return out;
}

// Removes the first heading that has neither body text nor a subsection, with its (blank) range.
bool drop_first_empty_section(std::vector<std::string>& lines) {
  const std::vector<Heading> headings = headings_of(lines);
  for (std::size_t k = 0; k < headings.size(); ++k) {
    const bool has_next = k + 1 < headings.size();
    const std::size_t end = has_next ? headings[k + 1].index : lines.size();
    bool has_body = false;
    for (std::size_t i = headings[k].index + 1; i < end && !has_body; ++i) has_body = !is_blank(lines[i]);
    const bool has_subsection = has_next && headings[k + 1].level > headings[k].level;
    if (has_body || has_subsection) continue;
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(headings[k].index);
    lines.erase(first, lines.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
  }
  return false;
}

}  // namespace

std::string _drop_empty_sections(std::string_view text) {
  std::vector<std::string> lines = utils::text::splitlines(text);
  while (drop_first_empty_section(lines)) {
  }
  return utils::text::strip(_collapse_blank_runs(utils::text::join(lines, "\n"))) + "\n";
}

}  // namespace halvet_mordane::workers
