// Context packs for a task cost a keyword search, ranking and a graph walk each; agents ask for the
// same task again and again while they work. The worker keeps the packs of plain task requests until
// the next delta pass changes the index, and answers a repeated request from there.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halvet_mordane/repoworker/impl.h"
#include "halvet_mordane/storage/cache.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::repoworker {

namespace {

// The request's defaults, as the context tool applies them.
constexpr std::int64_t kDefaultTokenBudget = 2000;

struct PackKey {
  std::string task;
  std::int64_t token_budget = kDefaultTokenBudget;
  std::optional<std::string> component_filter;
};

// The cache is keyed by task, budget and component alone: a request that sets any other argument
// (snippets, branches, traces, kinds) gets a pack built for it and is never cached.
std::optional<PackKey> cacheable(const std::string& tool, const Json& arguments) {
  if (tool != "context" || !arguments.is_object()) return std::nullopt;
  PackKey key;
  for (const auto& [name, value] : arguments.items()) {
    if (name == "action") {
      if (value != "task") return std::nullopt;
    } else if (name == "task") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
      key.task = value.get<std::string>();
    } else if (name == "token_budget") {
      if (!value.is_number_integer()) return std::nullopt;
      key.token_budget = value.get<std::int64_t>();
    } else if (name == "component_filter") {
      if (value.is_string()) {
        key.component_filter = value.get<std::string>();
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
  }
  if (key.task.empty()) return std::nullopt;
  return key;
}

std::optional<std::string_view> filter_of(const PackKey& key) {
  if (!key.component_filter) return std::nullopt;
  return std::string_view(*key.component_filter);
}

// The text of a result item, as the tool server writes it.
std::string indented(const Json& result) {
  utils::pyjson::DumpOptions options;
  options.indent = 2;
  options.allow_nan = false;
  return utils::pyjson::dumps(result, options);
}

}  // namespace

asio::awaitable<transport::AgentToolResult> call_with_pack_cache(RepoWorker::Impl* impl, std::string name,
                                                                 Json arguments) {
  // Before the cache too: the pass that takes the saved files empties it.
  std::optional<std::string> note = co_await impl->catch_up_with_saves(name);
  // An answer that may miss saved files is never kept: its note would outlive them.
  const std::optional<PackKey> key = note ? std::nullopt : cacheable(name, arguments);
  if (key) {
    if (std::shared_ptr<const Json> hit = impl->packs.get(key->task, key->token_budget, filter_of(*key))) {
      co_return transport::AgentToolResult{indented(*hit), false};
    }
  }
  transport::AgentToolResult result =
      co_await impl->tools->call_tool(std::move(name), std::move(arguments), std::move(note));
  if (!key || result.is_error) co_return result;
  Json pack = Json::parse(result.text, nullptr, /*allow_exceptions=*/false);
  if (pack.is_object() && !pack.contains("error")) {
    impl->packs.set(key->task, key->token_budget, filter_of(*key), std::move(pack));
  }
  co_return result;
}

}  // namespace halvet_mordane::repoworker
