// The per-tool health record: a tool that keeps failing is switched off for a while, so that the agent
// is told why instead of running it again. The record lives in the index's "tool_health" table; every
// time written or compared there comes from the tracker's clock, as UTC text to the second (the form of
// SQLite's datetime('now')), so that the texts sort in time order and the cooldown can be checked
// against any clock.

#include <chrono>
#include <nlohmann/json.hpp>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/timefmt.h"

namespace halvet_mordane::actiondesk {
namespace {

using storage::Value;

constexpr std::size_t kMaxErrorChars = 500;

// Cut after decoding, so that neither the cut nor a broken byte in the message can leave a partial
// character behind: the stored text is always valid UTF-8.
std::string stored_error_text(std::string_view error) {
  return utils::text::cp_cut(utils::text::decode_utf8_replace(error), kMaxErrorChars);
}

// Rows written before messages were decoded may hold a character cut in half; they are served mended.
OptionalText served_error_text(const Value& value) {
  const OptionalText text = storage::as_optional_text(value);
  if (!text) return std::nullopt;
  return utils::text::decode_utf8_replace(*text);
}

Json optional_text_json(const OptionalText& text) {
  return text ? Json(*text) : Json(nullptr);
}

bool is_set(const Value& value) {
  const OptionalText text = storage::as_optional_text(value);
  return text && !text->empty();
}

Json summary_record(const storage::ToolHealthRecord& row) {
  Json record = Json::object();
  record["tool_name"] = row.tool_name;
  record["call_count"] = row.call_count;
  record["error_count"] = row.error_count;
  record["last_error"] = optional_text_json(served_error_text(row.last_error));
  record["disabled"] = is_set(row.disabled_at);
  record["disabled_at"] = optional_text_json(storage::as_optional_text(row.disabled_at));
  record["updated_at"] = row.updated_at;
  return record;
}

}  // namespace

ToolHealthTracker::ToolHealthTracker(storage::Repository& repository, Clock clock)
    : _repo(repository),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::string ToolHealthTracker::now_text() const {
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(clock_());
  return utils::timefmt::isoformat(utils::timefmt::from_micros(whole_seconds), ' ');
}

void ToolHealthTracker::record_success(std::string_view tool_name) {
  _repo.record_tool_success(tool_name, now_text());
}

void ToolHealthTracker::record_error(std::string_view tool_name, std::string_view error) {
  _repo.record_tool_error(tool_name, stored_error_text(error), _ERROR_DISABLE_THRESHOLD, now_text());
}

std::pair<bool, OptionalText> ToolHealthTracker::is_disabled(std::string_view tool_name) {
  _repo.expire_tool_cooldown(tool_name, now_text());
  const std::optional<storage::ToolDisabledState> state = _repo.tool_disabled_state(tool_name);
  if (!state || !is_set(state->disabled_at)) return {false, std::nullopt};
  return {true, served_error_text(state->last_error)};
}

// The summary expires nothing: a cooldown that ran out shows as disabled until the tool is next checked.
std::vector<Json> ToolHealthTracker::get_health_summary() {
  std::vector<Json> records;
  for (const storage::ToolHealthRecord& row : _repo.tool_health_rows())
    records.push_back(summary_record(row));
  return records;
}

}  // namespace halvet_mordane::actiondesk
