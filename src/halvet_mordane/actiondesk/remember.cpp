// The agents' notebook: project notes that outlive a conversation, one per key, kept in the index
// database's `memories` table, which a rebuild of the index carries over. The repository reads and
// writes the rows; the answers are worded here.

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "halvet_mordane/actiondesk.h"
#include "halvet_mordane/actiondesk/named_params.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::actiondesk {

namespace {

namespace text = utils::text;

// The list is an overview: the newest notes, each cut short; recall shows a note whole.
constexpr std::int64_t kListedNotes = 50;
constexpr std::size_t kListedValueChars = 100;

// "general" is where notes go when no category is named, so listing it means listing everything.
constexpr std::string_view kDefaultCategory = "general";

Json error_result(std::string_view message) {
  Json result = Json::object();
  result["error"] = message;
  return result;
}

// Keys are stored and matched untrimmed; white space alone names nothing.
bool blank(const OptionalText& value) {
  return !value || text::strip(*value).empty();
}

// The columns are declared TEXT, but a file written by another program may hold numbers or bytes in
// them: those are shown, never refused, and no byte that is not UTF-8 reaches the result.
Json column_json(const storage::Value& value) {
  struct Visitor {
    Json operator()(std::monostate) const { return nullptr; }
    Json operator()(std::int64_t number) const { return number; }
    Json operator()(double number) const { return number; }
    Json operator()(const std::string& chars) const { return text::decode_utf8_replace(chars); }
    Json operator()(const storage::Blob& blob) const { return text::decode_utf8_replace(blob.bytes); }
  };
  return std::visit(Visitor{}, value);
}

std::string column_text(const storage::Value& value) {
  const Json column = column_json(value);
  return column.is_string() ? column.get<std::string>() : utils::pyjson::dumps(column);
}

std::string listed_value(const storage::Value& value) {
  std::string note = column_text(value);
  if (text::cp_len(note) <= kListedValueChars) return note;
  return text::cp_cut(note, kListedValueChars) + "...";
}

Json store(storage::Repository& repository, const std::string& key, const std::string& value,
           const std::string& category) {
  repository.store_memory(key, value, category);
  Json result = Json::object();
  result["stored"] = true;
  result["key"] = key;
  result["category"] = category;
  result["hint"] = "Recall later with remember(action='recall', key='" + key + "')";
  return result;
}

Json recall(storage::Repository& repository, const std::string& key) {
  const std::optional<storage::MemoryNote> note = repository.recall_memory(key);
  Json result = Json::object();
  if (!note) {
    result["found"] = false;
    result["key"] = key;
    result["hint"] = "No memory found. Use action='list' to see all stored memories.";
    return result;
  }
  result["found"] = true;
  result["key"] = column_json(note->key);
  result["value"] = column_json(note->value);
  result["category"] = column_json(note->category);
  result["created_at"] = column_json(note->created_at);
  result["updated_at"] = column_json(note->updated_at);
  return result;
}

Json list(storage::Repository& repository, const std::string& category) {
  const bool filtered = !category.empty() && category != kDefaultCategory;
  const std::optional<std::string> shown = filtered ? std::optional<std::string>(category) : std::nullopt;

  const std::int64_t total_count = repository.count_memories(shown);
  const std::vector<storage::ListedMemory> rows = repository.newest_memories(shown, kListedNotes);

  Json memories = Json::array();
  for (const storage::ListedMemory& row : rows) {
    Json note = Json::object();
    note["key"] = column_json(row.key);
    note["value"] = listed_value(row.value);
    note["category"] = column_json(row.category);
    note["updated_at"] = column_json(row.updated_at);
    memories.push_back(std::move(note));
  }
  const auto returned = static_cast<std::int64_t>(memories.size());
  Json result = Json::object();
  result["total_count"] = total_count;
  result["returned"] = returned;
  result["truncated"] = total_count > returned;
  result["memories"] = std::move(memories);
  return result;
}

Json forget(storage::Repository& repository, const std::string& key) {
  const bool forgotten = repository.forget_memory(key);
  Json result = Json::object();
  result["forgotten"] = forgotten;
  result["key"] = key;
  return result;
}

}  // namespace

Json handle_remember(storage::Repository& repository, std::string_view action) {
  return handle_remember(repository, action, Json::object());
}

Json handle_remember(storage::Repository& repository, std::string_view action, const Json& params) {
  const NamedParams named(params);
  if (action == "store") {
    const OptionalText key = named.optional_text("key");
    const OptionalText value = named.optional_text("value");
    if (blank(key) || blank(value)) {
      return error_result("Both 'key' and 'value' are required (non-empty) for store action");
    }
    return store(repository, *key, *value, named.text("category", kDefaultCategory));
  }
  if (action == "recall") {
    const OptionalText key = named.optional_text("key");
    if (blank(key)) return error_result("'key' is required (non-empty) for recall action");
    return recall(repository, *key);
  }
  if (action == "list") return list(repository, named.text("category", kDefaultCategory));
  if (action == "forget") {
    const OptionalText key = named.optional_text("key");
    if (blank(key)) return error_result("'key' is required (non-empty) for forget action");
    return forget(repository, *key);
  }
  return error_result("Unknown action: " + std::string(action) +
                      ". Must be one of: store, recall, list, forget");
}

}  // namespace halvet_mordane::actiondesk
