// Shapes of the index-query results: symbols, references, components, endpoints, dead code, file
// entries, test coverage and the index status.

#include "halvet_mordane/replyforms.h"
#include "halvet_mordane/replyforms/members.h"

namespace halvet_mordane::replyforms {
namespace {

using Json = nlohmann::ordered_json;

Json nullable(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

bool non_empty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

}  // namespace

Json build_index_status_response(std::string status, std::string health, std::optional<std::string> branch,
                                 std::int64_t progress, std::int64_t files_indexed,
                                 std::int64_t symbols_indexed, std::optional<std::string> last_updated,
                                 std::int64_t errors_count, std::optional<std::string> phase,
                                 std::optional<std::string> phase_detail) {
  Json response = Json::object();
  response["status"] = std::move(status);
  response["health"] = std::move(health);
  response["branch"] = nullable(branch);
  response["progress"] = progress;
  response["files_indexed"] = files_indexed;
  response["symbols_indexed"] = symbols_indexed;
  response["last_updated"] = nullable(last_updated);
  response["errors_count"] = errors_count;
  if (non_empty(phase)) response["phase"] = *phase;
  if (non_empty(phase_detail)) response["phase_detail"] = *phase_detail;
  return response;
}

Json build_symbol_search_result(const models::Symbol& symbol, std::optional<std::string> file_path) {
  Members result(8);
  result.add("fqn", symbol.fqn());
  result.add("name", symbol.name());
  result.add("kind", symbol.kind());
  result.add("file", nullable(file_path));
  result.add("line", symbol.start_line());
  result.add("signature", nullable(symbol.signature()));
  result.add("docstring", nullable(symbol.docstring()));
  result.add("docstring_truncated", symbol.docstring_truncated());
  return result.take();
}

Json build_symbol_full_details(const models::Symbol& symbol, std::optional<std::string> file_path) {
  Members result(11);
  result.add("found", true);
  result.add("fqn", symbol.fqn());
  result.add("name", symbol.name());
  result.add("kind", symbol.kind());
  result.add("file", nullable(file_path));
  result.add("start_line", symbol.start_line());
  result.add("end_line", symbol.end_line());
  result.add("signature", nullable(symbol.signature()));
  result.add("is_export", symbol.is_export());
  result.add("docstring", nullable(symbol.docstring()));
  result.add("docstring_truncated", symbol.docstring_truncated());
  return result.take();
}

Json build_file_symbol(const models::Symbol& symbol) {
  Members result(9);
  result.add("fqn", symbol.fqn());
  result.add("name", symbol.name());
  result.add("kind", symbol.kind());
  result.add("line", symbol.start_line());
  result.add("end_line", symbol.end_line());
  result.add("signature", nullable(symbol.signature()));
  result.add("is_export", symbol.is_export());
  result.add("docstring", nullable(symbol.docstring()));
  result.add("docstring_truncated", symbol.docstring_truncated());
  return result.take();
}

Json build_api_endpoint(const models::Symbol& symbol, std::optional<std::string> file_path,
                        std::optional<std::string> component_name) {
  Members result(7);
  result.add("fqn", symbol.fqn());
  result.add("name", symbol.name());
  result.add("kind", symbol.kind());
  result.add("file", file_path.value_or(""));
  result.add("line", symbol.start_line());
  result.add("signature", nullable(symbol.signature()));
  result.add("component", nullable(component_name));
  return result.take();
}

Json build_reference(const storage::Reference& reference) {
  Members result(7);
  result.add("file", reference.file_path);
  result.add("line", reference.line);
  result.add("context", reference.context);
  result.add("caller_symbol",
             reference.caller_symbol ? storage::to_json(*reference.caller_symbol) : Json(nullptr));
  result.add("usage_type", nullable(reference.usage_type));
  result.add("resolution", nullable(reference.resolution));
  result.add("confidence", reference.confidence ? Json(*reference.confidence) : Json(nullptr));
  return result.take();
}

Json build_component(const storage::ComponentInfo& component) {
  Members result(5);
  result.add("name", component.name);
  result.add("layer", component.layer);
  result.add("path_pattern", component.path_pattern);
  result.add("file_count", component.file_count);
  result.add("symbol_count", component.symbol_count);
  return result.take();
}

Json build_dead_code_result(std::string fqn, std::string name, std::string kind,
                            std::optional<std::string> file, std::int64_t line,
                            std::optional<std::string> signature) {
  Members result(6);
  result.add("fqn", std::move(fqn));
  result.add("name", std::move(name));
  result.add("kind", std::move(kind));
  result.add("file", nullable(file));
  result.add("line", line);
  if (non_empty(signature)) result.add("signature", *signature);
  return result.take();
}

Json build_dead_code_result(const storage::DeadSymbol& dead) {
  return build_dead_code_result(dead.fqn, dead.name, dead.kind, dead.file, dead.line);
}

Json build_file_info(std::string path, std::optional<std::string> component,
                     std::optional<std::int64_t> symbol_count) {
  Json result = Json::object();
  result["path"] = std::move(path);
  if (component) result["component"] = *component;
  if (symbol_count) result["symbol_count"] = *symbol_count;
  return result;
}

Json build_test_coverage(std::string test_file, std::string source_file,
                         std::optional<std::vector<std::string>> symbols_imported) {
  Json result = Json::object();
  result["test_file"] = std::move(test_file);
  result["source_file"] = std::move(source_file);
  if (symbols_imported && !symbols_imported->empty()) result["symbols_imported"] = *symbols_imported;
  return result;
}

}  // namespace halvet_mordane::replyforms
