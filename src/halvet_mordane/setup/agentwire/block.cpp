// The managed block in a rules file: where it starts, where it provably ends, and its replacement.
// Only lines proven to be the service's own are ever replaced; a marker or sentinel quoted inside a
// code fence is the user's writing about the block, not the block.

#include "halvet_mordane/setup/agentwire.h"
#include "halvet_mordane/setup/agentwire/internal.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::setup {

namespace text = utils::text;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_fence_line(const std::string& line) {
  return text::lstrip(line).starts_with("```");
}
bool is_marker_line(const std::string& line) {
  return line.starts_with(INSTRUCTION_MARKER);
}
bool is_sentinel_line(const std::string& line) {
  return text::strip(line) == INSTRUCTION_END_MARKER;
}

}  // namespace

LineList _content_lines(std::string_view existing) {
  while (existing.starts_with(kByteOrderMark)) existing.remove_prefix(kByteOrderMark.size());
  return text::splitlines(existing);
}

std::vector<std::pair<std::size_t, std::string>> _unfenced(const LineList& lines, std::size_t begin,
                                                           bool* fenced_at_end) {
  std::vector<std::pair<std::size_t, std::string>> real;
  bool fenced = false;
  for (std::size_t i = begin; i < lines.size(); ++i) {
    if (is_fence_line(lines[i])) {
      fenced = !fenced;
    } else if (!fenced) {
      real.emplace_back(i, lines[i]);
    }
  }
  if (fenced_at_end != nullptr) *fenced_at_end = fenced;
  return real;
}

bool _has_unfenced_marker(std::string_view content) {
  for (const auto& [index, line] : _unfenced(_content_lines(content))) {
    if (is_marker_line(line)) return true;
  }
  return false;
}

std::string _block_digest(std::string_view block) {
  std::vector<std::string> lines = text::splitlines(text::strip(block));
  for (std::string& line : lines) line = text::rstrip(line);
  return utils::digest::sha256_hex(detail::join_lines(lines, 0, lines.size()));
}

std::optional<BlockBounds> _managed_block_bounds(const LineList& lines) {
  std::optional<std::size_t> start;
  for (const auto& [index, line] : _unfenced(lines)) {
    if (is_marker_line(line)) {
      start = index;
      break;
    }
  }
  if (!start) return std::nullopt;
  // The sentinel proof comes first: an earlier text may be a prefix of a current block, and matching
  // it would end the block one line short and leave its sentinel behind as the user's text.
  for (const auto& [index, line] : _unfenced(lines, *start + 1)) {
    if (is_marker_line(line)) break;  // a sentinel below a second marker closes that block, not this one
    if (is_sentinel_line(line)) return BlockBounds{*start, index + 1};
  }
  for (const auto& [count, digest] : _LEGACY_BLOCK_DIGESTS) {
    if (lines.size() - *start < count) continue;
    if (_block_digest(detail::join_lines(lines, *start, *start + count)) == digest)
      return BlockBounds{*start, *start + count};
  }
  return std::nullopt;
}

std::optional<std::string> replace_managed_block(std::string_view existing, std::string_view new_block) {
  const LineList lines = _content_lines(existing);
  const std::optional<BlockBounds> bounds = _managed_block_bounds(lines);
  if (!bounds) return std::nullopt;
  const std::string current = text::strip(new_block);
  if (text::strip(detail::join_lines(lines, bounds->start, bounds->end)) == current) return std::nullopt;
  LineList body(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(bounds->start));
  for (std::string& line : text::splitlines(current)) body.push_back(std::move(line));
  if (bounds->end < lines.size()) {
    body.emplace_back();
    body.insert(body.end(), lines.begin() + static_cast<std::ptrdiff_t>(bounds->end), lines.end());
  }
  return text::rstrip(detail::join_lines(body, 0, body.size())) + "\n";
}

}  // namespace halvet_mordane::setup
