#pragma once

// What the tools keep for the agents and about themselves: the agents' notes, the decision model's
// answer cache, and the tools' health records.
//
// One of the stores behind `Repository` (storage/repository.h), which forwards to it by the same names;
// the defaults of the arguments are the façade's.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "halvet_mordane/models/component.h"
#include "halvet_mordane/models/edge.h"
#include "halvet_mordane/models/file.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/database.h"
#include "halvet_mordane/storage/repository/records.h"
#include "halvet_mordane/storage/repository/store_context.h"
#include "halvet_mordane/storage/result_records.h"

namespace halvet_mordane::storage {

class AgentDataStore {
 public:
  explicit AgentDataStore(StoreContext& context) : context_(context), db(context.db.get()) {}

  // The decision model's answer cache: "model", "answers", "input_tokens", "output_tokens", "cost".
  std::optional<nlohmann::ordered_json> get_decision(std::string_view key);
  void put_decision(std::string_view key, std::string_view model, const nlohmann::ordered_json& answers,
                    std::int64_t input_tokens, std::int64_t output_tokens, double cost);
  // "decisions", "input_tokens", "cost_usd".
  nlohmann::ordered_json decision_spend();

  // --- the agents' notes and the tools' health records (repository/agentdata.cpp) ---

  // Stores or replaces the note under `key` in one statement: concurrent stores of one key never
  // leave two rows or lose the first creation time.
  void store_memory(const std::string& key, const std::string& value, const std::string& category);
  // "key, value, category, created_at, updated_at" of the note.
  std::optional<MemoryNote> recall_memory(const std::string& key);
  // The notes of `category` (of every category without one).
  std::int64_t count_memories(const std::optional<std::string>& category);
  // "key, value, category, updated_at" of the newest `limit` notes of `category` (of all without
  // one); notes stored within the same second show the latest inserted first.
  std::vector<ListedMemory> newest_memories(const std::optional<std::string>& category, std::int64_t limit);
  // Whether a note was there to remove.
  bool forget_memory(const std::string& key);

  // The tool-health writes run beside the index (Database::write_beside_index). `now` is the UTC
  // text of the caller's clock.
  void record_tool_success(std::string_view tool_name, const std::string& now);
  // Counts a failure; the tool is disabled from now once `disable_threshold` errors follow one another.
  void record_tool_error(std::string_view tool_name, const std::string& error, std::int64_t disable_threshold,
                         const std::string& now);
  // Enables the tool again when its cooldown of ten minutes ended strictly before `now`.
  void expire_tool_cooldown(std::string_view tool_name, const std::string& now);
  // "disabled_at, last_error" of the tool.
  std::optional<ToolDisabledState> tool_disabled_state(std::string_view tool_name);
  // "tool_name, call_count, error_count, last_error, disabled_at, updated_at" of every tool, most
  // errors first, then most calls, then by name.
  std::vector<ToolHealthRecord> tool_health_rows();

 private:
  StoreContext& context_;
  // The context's database, by the name the statements use.
  Database* const db;
};

}  // namespace halvet_mordane::storage
