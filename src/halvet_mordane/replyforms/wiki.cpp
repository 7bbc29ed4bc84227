// Shapes of the documentation-set tool's status, list, read and ask answers. The caller gathers
// every value; these fix the keys, their order and the defaults.

#include <nlohmann/json.hpp>

#include "halvet_mordane/replyforms.h"

namespace halvet_mordane::replyforms {
namespace {

using Json = nlohmann::ordered_json;

Json nullable(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The given list when it has entries, else a new empty list.
Json value_or_null(const std::shared_ptr<const Json>& value) {
  return value ? *value : Json(nullptr);
}

Json list_or_empty(Json list) {
  return list.is_null() || list.empty() ? Json::array() : std::move(list);
}

Json list_or_empty(std::optional<std::vector<std::string>> list) {
  return list && !list->empty() ? Json(std::move(*list)) : Json::array();
}

}  // namespace

Json build_wiki_status_response(const WikiStatusFields& fields) {
  Json response = Json::object();
  response["built"] = fields.built;
  response["branch"] = fields.branch;
  response["enabled"] = fields.enabled;
  response["configured"] = fields.configured;
  response["pages"] = fields.pages;
  response["files_covered"] = fields.files_covered;
  response["total_sources"] = fields.total_sources;
  response["coverage_pct"] = fields.coverage_pct;
  response["last_built"] = nullable(fields.last_built);
  response["model"] = nullable(fields.model);
  response["stale_pages"] = list_or_empty(fields.stale_pages);
  return response;
}

Json build_wiki_list_response(Json pages, std::int64_t total, std::int64_t offset, bool truncated) {
  const auto listed = static_cast<std::int64_t>(pages.size());
  Json response = Json::object();
  response["pages"] = std::move(pages);
  response["total_count"] = total;
  response["offset"] = offset;
  response["truncated"] = truncated;
  response["has_more"] = offset + listed < total;
  return response;
}

Json build_wiki_read_response(WikiReadFields fields) {
  Json response = Json::object();
  response["page_id"] = std::move(fields.page_id);
  response["title"] = std::move(fields.title);
  response["content"] = std::move(fields.content);
  response["citations"] = list_or_empty(value_or_null(fields.citations));
  response["source_files"] = list_or_empty(std::move(fields.source_files));
  response["related_pages"] = list_or_empty(std::move(fields.related_pages));
  return response;
}

Json build_wiki_ask_response(WikiAskFields fields) {
  Json response = Json::object();
  response["mode"] = std::move(fields.mode);
  response["query"] = std::move(fields.query);
  response["answer"] = nullable(fields.answer);
  response["sections"] = fields.sections ? *fields.sections : Json::array();
  response["citations"] = list_or_empty(value_or_null(fields.citations));
  if (fields.model) response["model"] = std::move(*fields.model);
  if (fields.tokens && !fields.tokens->is_null()) response["tokens"] = *fields.tokens;
  if (fields.note) response["note"] = std::move(*fields.note);
  if (fields.decisions && !fields.decisions->is_null()) response["decisions"] = *fields.decisions;
  return response;
}

}  // namespace halvet_mordane::replyforms
