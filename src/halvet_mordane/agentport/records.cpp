// Request and response records of the standalone server: declared fields, checked whenever a record is
// built, so that an agent's bad argument is named and refused before any handler runs.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "halvet_mordane/agentport.h"
#include "halvet_mordane/utils/pyjson.h"

namespace halvet_mordane::agentport {

namespace {

// Turns tables of field specifications into checked JSON records. build_record walks a table in
// order, fills in defaults, passes each given value through problem_of and throws one
// ValidationError naming all the problems found. The tables at the end describe the requests the
// handlers read and the replies they return, so both directions pass the same checks. The
// functions hold no state of their own.
std::string_view type_name(FieldType type) {
  switch (type) {
    case FieldType::text:
      return "a string";
    case FieldType::integer:
      return "an integer";
    case FieldType::number:
      return "a number";
    case FieldType::boolean:
      return "a boolean";
    case FieldType::object:
      return "an object";
    case FieldType::texts:
      return "a list of strings";
  }
  return "a value";
}

// Matching is by JSON kind, without conversion: 2000 is an integer, 2000.0 and "2000" are not,
// while a number field takes both 2000 and 2000.0. An empty array counts as a list of strings.
bool has_type(const Json& value, FieldType type) {
  switch (type) {
    case FieldType::text:
      return value.is_string();
    case FieldType::integer:
      return value.is_number_integer();
    case FieldType::number:
      return value.is_number();
    case FieldType::boolean:
      return value.is_boolean();
    case FieldType::object:
      return value.is_object();
    case FieldType::texts:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const Json& item) { return item.is_string(); });
  }
  // Reached only for a value outside the enumerators above; it matches nothing, so the field is
  // refused.
  return false;
}

std::string joined_choices(const std::vector<std::string_view>& choices) {
  std::string text;
  for (std::string_view choice : choices) {
    // Each choice adds at least its two quotes, so the text is empty only before the first one:
    // {"full", "delta"} gives 'full', 'delta'.
    if (!text.empty()) text += ", ";
    text += fmt::format("'{}'", choice);
  }
  return text;
}

// Why `value` does not fit `field`, or nothing when it does.
std::optional<std::string> problem_of(const FieldSpec& field, const Json& value) {
  // Null is settled before the type check, which would refuse it even for a nullable field.
  if (value.is_null()) {
    if (field.nullable) return std::nullopt;
    return fmt::format("must be {}, not null", type_name(field.type));
  }
  if (!has_type(value, field.type)) {
    return fmt::format("must be {}, got {}", type_name(field.type), utils::pyjson::repr(value));
  }
  // Reading the value as a string throws on any other kind, so choices belong on text fields only;
  // the type check above has then ensured a string.
  if (!field.choices.empty() && std::find(field.choices.begin(), field.choices.end(),
                                          value.get<std::string>()) == field.choices.end()) {
    return fmt::format("must be one of {}, got {}", joined_choices(field.choices),
                       utils::pyjson::repr(value));
  }
  // Both bounds are inclusive: with 500 to 8000, 500 passes and 499 gives "must be at least 500,
  // got 499". Bounds set on a field of another type are not looked at.
  if (field.type == FieldType::integer) {
    const auto number = value.get<std::int64_t>();
    if (field.minimum && number < *field.minimum)
      return fmt::format("must be at least {}, got {}", *field.minimum, number);
    if (field.maximum && number > *field.maximum)
      return fmt::format("must be at most {}, got {}", *field.maximum, number);
  }
  return std::nullopt;
}

}  // namespace

// Only declared fields reach the record; other keys in `values` are dropped without a complaint,
// such as the "action" that a status call carries into the reindex request. Anything but an object
// counts as giving no field at all.
Json build_record(std::string_view record_name, const std::vector<FieldSpec>& fields, const Json& values) {
  Json record = Json::object();
  std::vector<std::string> problems;
  for (const FieldSpec& field : fields) {
    const bool given = values.is_object() && values.contains(field.name);
    // An explicit null counts as given: it goes to problem_of and is not replaced by the default.
    if (!given && !field.default_value) {
      problems.push_back(fmt::format("{}: field required", field.name));
      continue;
    }
    if (!given) {
      // Defaults skip problem_of, so a table's default must itself respect the field's choices and
      // bounds. A nullptr default becomes JSON null, which keeps the key present.
      record[std::string(field.name)] =
          std::visit([](auto fallback) { return Json(fallback); }, *field.default_value);
      continue;
    }
    const Json& value = values.at(field.name);
    if (std::optional<std::string> problem = problem_of(field, value)) {
      problems.push_back(fmt::format("{}: {}", field.name, *problem));
      continue;
    }
    record[std::string(field.name)] = value;
  }
  // One problem discards the whole record. For an explore call with only token_budget 100 the text
  // is "2 validation errors for ExploreRequest; query: field required; token_budget: must be at
  // least 500, got 100".
  if (!problems.empty()) {
    std::string text = fmt::format("{} validation error{} for {}", problems.size(),
                                   problems.size() == 1 ? "" : "s", record_name);
    for (const std::string& problem : problems) text += "; " + problem;
    throw ValidationError(text);
  }
  return record;
}

const std::vector<FieldSpec> kExploreRequest = {
    {.name = "query", .type = FieldType::text},
    {.name = "scope",
     .type = FieldType::text,
     .default_value = "module",
     .choices = {"file", "module", "project"}},
    {.name = "depth",
     .type = FieldType::text,
     .default_value = "standard",
     .choices = {"quick", "standard", "deep"}},
    {.name = "token_budget",
     .type = FieldType::integer,
     .default_value = 2000,
     .minimum = 500,
     .maximum = 8000},
};

// Whether an action needs a key or a value is not checked here: both come out null when left out,
// and only the action is required.
const std::vector<FieldSpec> kRememberRequest = {
    {.name = "action", .type = FieldType::text, .choices = {"store", "recall", "list", "forget"}},
    {.name = "key", .type = FieldType::text, .nullable = true, .default_value = nullptr},
    {.name = "value", .type = FieldType::text, .nullable = true, .default_value = nullptr},
    {.name = "category", .type = FieldType::text, .default_value = "general"},
};

// Checked separately before it is nested as last_index, since the outer table only requires an
// object there.
const std::vector<FieldSpec> kLastIndexInfo = {
    {.name = "type", .type = FieldType::text, .choices = {"full", "delta"}},
    {.name = "completed_at", .type = FieldType::text},
    {.name = "duration_seconds", .type = FieldType::number},
    {.name = "files_processed", .type = FieldType::integer},
    {.name = "files_per_second", .type = FieldType::number, .nullable = true, .default_value = nullptr},
    {.name = "errors", .type = FieldType::integer, .default_value = 0},
};

// Keys outside this table, such as message and files_skipped, are added by the status handler
// after the record is built, because build_record would drop them. The branch may be null but must
// be given, as it has no default.
const std::vector<FieldSpec> kIndexStatusResponse = {
    {.name = "status",
     .type = FieldType::text,
     .choices = {"ready", "indexing", "error", "stopped", "not_initialized"}},
    {.name = "health",
     .type = FieldType::text,
     .default_value = "healthy",
     // "unknown": nothing is indexed yet, as the answers of an uninitialised repository say.
     .choices = {"healthy", "degraded", "unhealthy", "unknown"}},
    {.name = "branch", .type = FieldType::text, .nullable = true},
    {.name = "progress", .type = FieldType::integer, .minimum = 0, .maximum = 100},
    {.name = "files_indexed", .type = FieldType::integer, .default_value = 0},
    {.name = "symbols_indexed", .type = FieldType::integer, .default_value = 0},
    {.name = "last_updated", .type = FieldType::text, .nullable = true, .default_value = nullptr},
    {.name = "errors_count", .type = FieldType::integer, .default_value = 0},
    {.name = "last_index", .type = FieldType::object, .nullable = true, .default_value = nullptr},
    {.name = "phase", .type = FieldType::text, .nullable = true, .default_value = nullptr},
    {.name = "phase_detail", .type = FieldType::text, .nullable = true, .default_value = nullptr},
};

// The handler reads both fields through a const record, where a missing key is undefined
// behaviour, so both must stay declared. Null and empty paths alike mean no named paths.
const std::vector<FieldSpec> kForceReindexRequest = {
    {.name = "paths", .type = FieldType::texts, .nullable = true, .default_value = nullptr},
    {.name = "clear_existing", .type = FieldType::boolean, .default_value = false},
};

// reindex_reply gives only status and message, so clear_existing and error appear as null in its
// replies. A new status word must be added to the choices first, or building the reply throws.
const std::vector<FieldSpec> kForceReindexResponse = {
    {.name = "status", .type = FieldType::text, .choices = {"accepted", "in_progress", "failed"}},
    {.name = "message", .type = FieldType::text, .nullable = true, .default_value = nullptr},
    {.name = "clear_existing", .type = FieldType::boolean, .nullable = true, .default_value = nullptr},
    {.name = "error", .type = FieldType::text, .nullable = true, .default_value = nullptr},
};

}  // namespace halvet_mordane::agentport
