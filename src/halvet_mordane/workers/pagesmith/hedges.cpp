// Gap markers and hedges in model prose. The model is asked to mark missing evidence with
// "<<NEED: target>>" so that a later pass can fetch the target; it often writes a hedge sentence
// instead ("`X` is not in the provided context"). A hedge that names its target becomes a marker,
// markers are recorded and then removed, and whatever hedging is left never reaches a published page.
// Fenced code is never rewritten, except that a marker the model left as a code comment goes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/writing.h"

namespace halvet_mordane::workers {

namespace {

using utils::regex::kIgnorecase;
using utils::regex::Regex;

constexpr std::string_view kMarkerText = "<<NEED:";
constexpr std::string_view kEmDash = "\u2014";

const Regex& backticked_re() {
  static const Regex pattern("`([^`]+)`");
  return pattern;
}

const Regex& sentence_split_re() {
  static const Regex pattern(R"((?<=[.!?])\s+)");
  return pattern;
}

const Regex& space_run_re() {
  static const Regex pattern(R"([ \t]{2,})");
  return pattern;
}

const Regex& empty_comment_re() {
  static const Regex pattern(R"(\s*#\s*$)");
  return pattern;
}

bool is_fence_line(std::string_view line) {
  return _FENCE_RE().match(line).has_value();
}

bool has_marker(std::string_view line) {
  return line.find(kMarkerText) != std::string_view::npos;
}

bool is_table_row(std::string_view line) {
  return utils::text::lstrip(line).starts_with('|');
}

std::vector<std::string> sentences_of(std::string_view line) {
  return sentence_split_re().split(line);
}

std::string marker_for(std::string_view target) {
  return "<<NEED: " + std::string(target) + ">>";
}

std::string tidy_spaces(std::string_view line) {
  return utils::text::rstrip(space_run_re().sub(" ", line));
}

// The start, in code points, of the first hedge of `text`.
std::optional<std::int64_t> hedge_position(std::string_view text) {
  const auto found = _HEDGE_RE().search(text);
  if (!found) return std::nullopt;
  return static_cast<std::int64_t>(found->cp_span().start);
}

bool _flag(std::string_view text) {
  return _HEDGE_RE().search(text).has_value() || _PLACEHOLDER_REF_RE().search(text).has_value();
}

std::string marker_row(std::string_view row) {
  const std::optional<std::string> row_target = _hedge_target(row);
  std::vector<std::string> cells = utils::text::split(row, "|");
  for (std::string& cell : cells) {
    const std::optional<std::int64_t> at = hedge_position(cell);
    if (!at) continue;
    std::optional<std::string> target = _hedge_target(cell, at);
    if (!target || target->empty()) target = row_target;
    if (target && !target->empty()) cell = " " + marker_for(*target) + " ";
  }
  return utils::text::join(cells, "|");
}

std::string marker_prose(std::string_view line) {
  std::vector<std::string> sentences = sentences_of(line);
  for (std::string& sentence : sentences) {
    const std::optional<std::int64_t> at = hedge_position(sentence);
    if (!at) continue;
    const std::optional<std::string> target = _hedge_target(sentence, at);
    if (target && !target->empty()) sentence = marker_for(*target);
  }
  return utils::text::join(sentences, " ");
}

std::string scrub_prose(std::string_view line) {
  std::vector<std::string> kept;
  for (std::string& sentence : sentences_of(line)) {
    if (!_flag(sentence)) kept.push_back(std::move(sentence));
  }
  return tidy_spaces(utils::text::join(kept, " "));
}

}  // namespace

const Regex& _NEED_RE() {
  static const Regex pattern(R"(<<NEED:\s*([^>\n]+?)\s*>>)");
  return pattern;
}

const Regex& _HEDGE_RE() {
  static const Regex pattern(
      R"re(\bnot\s+(?:[a-z]+\s+){0,3}in\s+(?:the\s+)?(?:provided\s+|given\s+|supplied\s+)?context\b)re"
      R"re(|could not be (?:determined|inferred|established|enumerated|found|derived)\b[^.\n]{0,30}\bcontext\b)re"
      R"re(|no (?:symbols|details|information|data|signatures)\b[^.\n]{0,40}\bcontext\b)re"
      R"re(|(?:provided|given|supplied)\s+(?:context|snippets?)\s+(?:does|do|did)\s+not\s+\w+)re"
      R"re(|\bnot\s+(?:[a-z]+\s+){0,3}in\s+(?:the\s+)?(?:provided|given|supplied)\s+snippets?\b)re"
      R"re(|(?:does|do|did|is|are|was|were)\s+not\s+[^.\n]{0,60}?\b(?:in|by)\s+(?:the\s+)?)re"
      R"re((?:provided|given|supplied)\s+(?:context|snippets?)\b)re"
      R"re(|\bno\b[^.\n]{0,40}\b(?:in|by)\s+(?:the\s+)?(?:provided|given|supplied)\s+context\b)re"
      R"re(|\bsignal(?:l?ed|s)?\s+as\s+(?:a\s+)?gaps?\b)re",
      kIgnorecase);
  return pattern;
}

const Regex& _PLACEHOLDER_REF_RE() {
  static const Regex pattern(R"(\bplaceholders?\s+(?:below|above)\b|\bsee\s+(?:the\s+)?placeholder\b)",
                             kIgnorecase);
  return pattern;
}

const Regex& _TARGET_FILE_RE() {
  static const Regex pattern(
      R"(\b([\w./-]+\.(?:py|md|json|ya?ml|toml|ini|cfg|js|ts|tsx|jsx|go|rs|java|rb|php))\b)", kIgnorecase);
  return pattern;
}

std::optional<std::string> _hedge_target(std::string_view text, std::optional<std::int64_t> near) {
  struct Token {
    std::int64_t position;
    std::string_view text;
  };
  std::vector<Token> tokens;
  backticked_re().for_each(text, [&](const utils::regex::Match& m) {
    tokens.push_back({static_cast<std::int64_t>(m.cp_span().start), m.group(1)});
    return true;
  });
  if (!tokens.empty()) {
    if (near) {
      std::stable_sort(tokens.begin(), tokens.end(), [&](const Token& a, const Token& b) {
        return std::abs(a.position - *near) < std::abs(b.position - *near);
      });
    }
    return utils::text::strip(tokens.front().text);
  }
  const auto path = _TARGET_FILE_RE().search(text);
  if (!path) return std::nullopt;
  return std::string(path->group(1));
}

std::string _hedge_to_marker(std::string_view text) {
  std::vector<std::string> out;
  bool fenced = false;
  for (std::string& line : utils::text::splitlines(text)) {
    if (is_fence_line(line)) {
      fenced = !fenced;
    } else if (!fenced && !has_marker(line) && _HEDGE_RE().search(line)) {
      line = is_table_row(line) ? marker_row(line) : marker_prose(line);
    }
    out.push_back(std::move(line));
  }
  return utils::text::join(out, "\n");
}

std::string _strip_markers(std::string_view text) {
  std::vector<std::string> out;
  bool fenced = false;
  for (std::string& line : utils::text::splitlines(text)) {
    if (is_fence_line(line)) {
      fenced = !fenced;
    } else if (!has_marker(line)) {
      // Lines without a marker are never touched, not even their spacing.
    } else if (fenced) {
      line = utils::text::rstrip(empty_comment_re().sub("", _NEED_RE().sub("", line)));
    } else if (is_table_row(line)) {
      line = _NEED_RE().sub(kEmDash, line);
    } else {
      line = tidy_spaces(_NEED_RE().sub("", line));
    }
    out.push_back(std::move(line));
  }
  return utils::text::join(out, "\n");
}

std::string _scrub_hedges(std::string_view text) {
  std::vector<std::string> out;
  bool fenced = false;
  for (std::string& line : utils::text::splitlines(text)) {
    if (is_fence_line(line)) {
      fenced = !fenced;
    } else if (fenced || !_flag(line)) {
      // Quoted code and hedge-free lines stay as written.
    } else if (is_table_row(line)) {
      line = tidy_spaces(_HEDGE_RE().sub(kEmDash, _PLACEHOLDER_REF_RE().sub("", line)));
    } else {
      line = scrub_prose(line);
    }
    out.push_back(std::move(line));
  }
  return utils::text::strip(_collapse_blank_runs(utils::text::join(out, "\n"))) + "\n";
}

std::vector<std::string> _parse_needs(std::string_view markdown) {
  std::vector<std::string> targets;
  for (const std::string& raw : _NEED_RE().findall(markdown)) {
    std::string target = utils::text::strip(raw);
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
      targets.push_back(std::move(target));
  }
  return targets;
}

}  // namespace halvet_mordane::workers
