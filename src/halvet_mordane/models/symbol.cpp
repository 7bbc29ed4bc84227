/*
 * Builds validated symbol records from table rows and derives a size estimate and a hash from
 * their fields. A row passes a length check and the typed column reads, and then the same
 * constructor checks as a symbol built directly, so both ways in keep the same line-range rules.
 */
#include "halvet_mordane/models/symbol.h"

#include <algorithm>
#include <utility>

#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::models {

Symbol::Symbol(std::optional<std::int64_t> id, std::int64_t file_id, std::string name, std::string kind,
               std::string fqn, std::int64_t start_line, std::int64_t end_line,
               std::optional<std::string> signature, bool is_export, std::optional<std::string> docstring,
               std::optional<std::string> body_digest)
    : id_(id),
      file_id_(file_id),
      name_(std::move(name)),
      kind_(std::move(kind)),
      fqn_(std::move(fqn)),
      start_line_(start_line),
      end_line_(end_line),
      signature_(std::move(signature)),
      is_export_(is_export),
      docstring_(std::move(docstring)),
      body_digest_(std::move(body_digest)) {
  // Together the two checks also keep end_line at 1 or more. For start 0 and end -1 the order
  // error is the one reported.
  if (start_line_ > end_line_) {
    throw utils::ValueError("start_line (" + std::to_string(start_line_) + ") must be <= end_line (" +
                            std::to_string(end_line_) + ")");
  }
  if (start_line_ < 1) throw utils::ValueError("start_line must be >= 1, got " + std::to_string(start_line_));
}

Symbol Symbol::from_row(const Row& row) {
  // Tested before the reads so that a short row gives this error and not an out_of_range from
  // at(). Ten columns means the row has no body_digest.
  if (row.size() != 10 && row.size() != 11) {
    throw utils::ValueError("Symbol.from_row requires 10 or 11 elements, got " + std::to_string(row.size()));
  }
  using columns::Column;
  // C++ does not fix the order in which arguments are evaluated, so with two bad columns either
  // may be the one reported.
  return Symbol(
      columns::optional_integer(row, Column{"Symbol", 0, "id"}),
      columns::integer(row, Column{"Symbol", 1, "file_id"}), columns::text(row, Column{"Symbol", 2, "name"}),
      columns::text(row, Column{"Symbol", 3, "kind"}), columns::text(row, Column{"Symbol", 4, "fqn"}),
      columns::integer(row, Column{"Symbol", 5, "start_line"}),
      columns::integer(row, Column{"Symbol", 6, "end_line"}),
      columns::optional_text(row, Column{"Symbol", 7, "signature"}), columns::truth(row, 8),
      columns::optional_text(row, Column{"Symbol", 9, "docstring"}),
      row.size() == 11 ? columns::optional_text(row, Column{"Symbol", 10, "body_digest"}) : std::nullopt);
}

std::int64_t Symbol::token_count() const {
  // The 1 stands for the space between the parts. An fqn of 10 code points with kind "class" gives
  // 16, so 4 tokens.
  std::size_t chars = utils::text::cp_len(fqn_) + 1 + utils::text::cp_len(kind_);
  if (signature_ && !signature_->empty()) chars += 1 + utils::text::cp_len(*signature_);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(chars / 4));
}

bool Symbol::docstring_truncated() const {
  return docstring_ && docstring_->ends_with("...");
}

}  // namespace halvet_mordane::models

// Mixes in each field that operator== compares, so equal symbols hash alike. The order matters,
// since each step depends on the seed so far.
std::size_t std::hash<halvet_mordane::models::Symbol>::operator()(
    const halvet_mordane::models::Symbol& symbol) const noexcept {
  using halvet_mordane::models::detail::hash_combine;
  std::size_t seed = 0;
  hash_combine(seed, symbol.id());
  hash_combine(seed, symbol.file_id());
  hash_combine(seed, symbol.name());
  hash_combine(seed, symbol.kind());
  hash_combine(seed, symbol.fqn());
  hash_combine(seed, symbol.start_line());
  hash_combine(seed, symbol.end_line());
  hash_combine(seed, symbol.signature());
  hash_combine(seed, symbol.is_export());
  hash_combine(seed, symbol.docstring());
  hash_combine(seed, symbol.body_digest());
  return seed;
}
