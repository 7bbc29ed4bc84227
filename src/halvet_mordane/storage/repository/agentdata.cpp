// The agents' notebook (`memories`: project notes that outlive a conversation, one per key) and the
// tools' health records (`tool_health`). Both tables belong to the repository rather than to one
// build of its index, so a rebuild carries them over. Every value is bound as a parameter.

#include <string>

#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/storage/repository/agent_data_store.h"

namespace halvet_mordane::storage {

namespace {

// The filter of the listing statements: none without a category.
std::string category_filter(const std::optional<std::string>& category) {
  // The leading space matters, since callers append this straight after the table name. An empty
  // string that is present still filters, for notes whose category is empty.
  return category ? " WHERE category = ?" : "";
}

// Has to stay in step with `category_filter`: one value for its one placeholder, none when there
// is no filter.
Params category_params(const std::optional<std::string>& category) {
  return category ? Params{*category} : Params{};
}

}  // namespace

// The update branch leaves out `created_at`, which is how a replaced note keeps its first creation
// time while value, category and `updated_at` change.
void AgentDataStore::store_memory(const std::string& key, const std::string& value,
                                  const std::string& category) {
  db->write_beside_index([&] {
    db->execute(
        "INSERT INTO memories (key, value, category, created_at, updated_at) "
        "VALUES (?, ?, ?, datetime('now'), datetime('now')) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, category = excluded.category, "
        "updated_at = datetime('now')",
        {key, value, category});
  });
}

std::optional<MemoryNote> AgentDataStore::recall_memory(const std::string& key) {
  std::optional<Row> row =
      db->fetchone("SELECT key, value, category, created_at, updated_at FROM memories WHERE key = ?", {key});
  if (!row) return std::nullopt;
  return MemoryNote{(*row)[0], (*row)[1], (*row)[2], (*row)[3], (*row)[4]};
}

std::int64_t AgentDataStore::count_memories(const std::optional<std::string>& category) {
  const std::optional<Row> count =
      db->fetchone("SELECT COUNT(*) FROM memories" + category_filter(category), category_params(category));
  return count ? as_int((*count)[0]) : 0;
}

// Replacing a note keeps its rowid, so within one second a rewritten old note still sorts below a
// newly inserted one. A `limit` of zero gives no notes, and SQLite reads a negative one as no
// limit.
std::vector<ListedMemory> AgentDataStore::newest_memories(const std::optional<std::string>& category,
                                                          std::int64_t limit) {
  std::vector<ListedMemory> notes;
  for (const Row& row :
       db->fetchall("SELECT key, value, category, updated_at FROM memories" + category_filter(category) +
                        " ORDER BY updated_at DESC, rowid DESC LIMIT " + std::to_string(limit),
                    category_params(category))) {
    notes.push_back({row[0], row[1], row[2], row[3]});
  }
  return notes;
}

// A key without a note matches no row, so the count stays 0 and the result is false.
bool AgentDataStore::forget_memory(const std::string& key) {
  std::int64_t deleted = 0;
  db->write_beside_index(
      [&] { deleted = db->execute("DELETE FROM memories WHERE key = ?", {key}).rowcount(); });
  return deleted > 0;
}

// Resetting `error_count` here is what makes it a count of consecutive errors. One success also
// enables a disabled tool at once, without waiting for the cooldown; `last_error` keeps its old
// text.
void AgentDataStore::record_tool_success(std::string_view tool_name, const std::string& now) {
  db->write_beside_index([&] {
    db->execute(
        "INSERT INTO tool_health (tool_name, call_count, error_count, updated_at) VALUES (?, 1, 0, ?) "
        "ON CONFLICT(tool_name) DO UPDATE SET call_count = call_count + 1, error_count = 0, "
        "disabled_at = NULL, updated_at = excluded.updated_at",
        {std::string(tool_name), now});
  });
}

// Every error at or past the threshold moves `disabled_at` to now: a tool that still fails while
// disabled starts its cooldown again.
void AgentDataStore::record_tool_error(std::string_view tool_name, const std::string& error,
                                       std::int64_t disable_threshold, const std::string& now) {
  db->write_beside_index([&] {
    // In the update branch `error_count` is still the stored value, hence the `+ 1` in the
    // comparison. With a threshold of 3, the first two errors leave `disabled_at` as it was and
    // the third sets it; with 1, the inserting branch already disables the tool. The placeholders
    // are positional, so the threshold and `now` are each bound twice, in this order.
    db->execute(
        "INSERT INTO tool_health (tool_name, call_count, error_count, last_error, disabled_at, updated_at) "
        "VALUES (?, 1, 1, ?, CASE WHEN 1 >= ? THEN ? END, ?) "
        "ON CONFLICT(tool_name) DO UPDATE SET call_count = call_count + 1, error_count = error_count + 1, "
        "last_error = excluded.last_error, "
        "disabled_at = CASE WHEN error_count + 1 >= ? THEN excluded.updated_at ELSE disabled_at END, "
        "updated_at = excluded.updated_at",
        {std::string(tool_name), error, disable_threshold, now, now, disable_threshold});
  });
}

void AgentDataStore::expire_tool_cooldown(std::string_view tool_name, const std::string& now) {
  // Strictly earlier: a tool checked exactly at the end of its cooldown is still disabled.
  db->write_beside_index([&] {
    // The comparison is between texts, so `now` must have the form `datetime` returns, "YYYY-MM-DD
    // HH:MM:SS", here and when the error was recorded. A tool disabled at 12:00:00 stays so at
    // 12:10:00 and is enabled at 12:10:01. The error count restarts at 0, so a full run of errors
    // is needed to disable it again.
    db->execute(
        "UPDATE tool_health SET error_count = 0, disabled_at = NULL, updated_at = ? "
        "WHERE tool_name = ? AND disabled_at IS NOT NULL AND disabled_at < datetime(?, '-10 minutes')",
        {now, std::string(tool_name), now});
  });
}

// No value means the tool has no record yet; an enabled tool with a record gives a NULL
// `disabled_at`. This only reads, so an ended cooldown still shows until `expire_tool_cooldown` or
// a success clears it.
std::optional<ToolDisabledState> AgentDataStore::tool_disabled_state(std::string_view tool_name) {
  std::optional<Row> row = db->fetchone("SELECT disabled_at, last_error FROM tool_health WHERE tool_name = ?",
                                        {std::string(tool_name)});
  if (!row) return std::nullopt;
  return ToolDisabledState{(*row)[0], (*row)[1]};
}

std::vector<ToolHealthRecord> AgentDataStore::tool_health_rows() {
  std::vector<ToolHealthRecord> records;
  for (const Row& row : db->fetchall("SELECT tool_name, call_count, error_count, last_error, disabled_at, "
                                     "updated_at FROM tool_health "
                                     "ORDER BY error_count DESC, call_count DESC, tool_name")) {
    // `last_error` and `disabled_at` are passed on unconverted because both can be NULL, as for a
    // tool that has only succeeded.
    records.push_back({as_text(row[0]), as_int(row[1]), as_int(row[2]), row[3], row[4], as_text(row[5])});
  }
  return records;
}

}  // namespace halvet_mordane::storage
