// The section records, their defaults and the dictionary form.

#include <algorithm>
#include <cmath>
#include <limits>

#include "halvet_mordane/config/internal.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::config {

using detail::FieldDef;
using detail::FromDict;
using detail::json;
using detail::SectionDef;

namespace {

// The specs are a second copy of each field's name and type, in the same order, so that
// section_fields can hand out one contiguous span. The loop reads def.fields because the parameter
// has already been moved from.
SectionDef make_section(std::string_view name, std::vector<FieldDef> fields) {
  SectionDef def{name, std::move(fields), {}};
  for (const FieldDef& field : def.fields) def.specs.push_back(field.spec);
  return def;
}

// With the default Keep, from_dict stores the value as the file has it, and a wrong kind shows
// only when a typed getter reads it: index.debounce_ms given as the text "200" loads, and get_int
// then throws.
FieldDef field(std::string_view name, FieldType type, json default_value,
               FromDict conversion = FromDict::Keep) {
  return FieldDef{{name, type}, std::move(default_value), conversion};
}

// Each section's position in this list is the index that a Section object stores. The type of a
// field steers coerce_value, and its conversion steers from_dict; the two are independent, so a
// new field needs both chosen.
std::vector<SectionDef> build_section_types() {
  using T = FieldType;
  // A flat list of strings becomes a JSON array; the library builds an object only when every
  // element is itself a pair that starts with a string.
  const json languages = {"typescript", "javascript", "python", "java", "go",      "csharp",
                          "rust",       "ruby",       "php",    "sql",  "markdown"};
  const json no_parser_languages = {"env",   "config", "dockerfile", "makefile",      "gradle",
                                    "gomod", "gosum",  "gitignore",  "gitattributes", "shell"};
  std::vector<SectionDef> sections;
  // git_timeout_s is also listed in kPositiveTimeouts, so from_dict replaces a zero, negative or
  // non-finite number with the 30.0 given here.
  sections.push_back(make_section("index", {
                                               field("max_file_size_mb", T::Int, 10),
                                               field("debounce_ms", T::Int, 5000),
                                               field("syntax_retry_delay_s", T::Float, 5.0),
                                               field("delta_check_interval_s", T::Float, 300.0),
                                               field("git_timeout_s", T::Float, 30.0),
                                               field("languages", T::List, languages),
                                               field("no_parser_languages", T::List, no_parser_languages),
                                           }));
  sections.push_back(make_section("branches", {
                                                  field("max_count", T::Int, 10),
                                                  field("max_age_days", T::Int, 30),
                                                  field("disk_quota_gb", T::Float, 2.0),
                                              }));
  sections.push_back(make_section("context", {
                                                 field("default_token_budget", T::Int, 800),
                                                 field("max_token_budget", T::Int, 4000),
                                                 field("chars_per_token", T::Float, 4.0),
                                                 field("answer_budget", T::Int, 40000),
                                             }));
  // Defaults go into a Section without passing coerce_value, so the log_level default has to be
  // one of the names in enum_fields by itself.
  sections.push_back(make_section("service", {
                                                 field("parent_check_interval_s", T::Float, 1.0),
                                                 field("log_level", T::Str, "INFO"),
                                                 field("log_max_size_mb", T::Float, 10.0),
                                                 field("log_backup_count", T::Int, 5),
                                                 field("log_retention_days", T::Int, 7),
                                                 field("log_queue_size", T::Int, 10000),
                                             }));
  // startup_mode and embedding_backend have closed value sets in enum_fields; a changed default
  // must stay inside them.
  sections.push_back(make_section("daemon", {
                                                field("max_workers", T::Int, 10),
                                                field("idle_worker_timeout_s", T::Int, 3600),
                                                field("idle_daemon_timeout_s", T::Int, 86400),
                                                field("health_check_interval_s", T::Float, 30.0),
                                                field("cleanup_interval_s", T::Float, 300.0),
                                                field("startup_mode", T::Str, "on-demand"),
                                                field("background_optimization_idle_s", T::Float, 300.0),
                                                field("embedding_backend", T::Str, "auto"),
                                            }));
  // provider has no row in enum_fields, so coerce_value accepts any text for it. These fields are
  // kept as written on loading, so max_retries given as the text "2" stays text and get_int
  // refuses it.
  sections.push_back(make_section("generation", {
                                                    field("provider", T::Str, "copilot"),
                                                    field("base_url", T::Str, kDefaultLlmBaseUrl),
                                                    field("model", T::Str, "claude-opus-4.8"),
                                                    field("embedding_model", T::Str, ""),
                                                    field("timeout_s", T::Float, 1200.0),
                                                    field("max_retries", T::Int, 2),
                                                    field("temperature", T::Float, 0.2),
                                                    field("max_output_tokens", T::Int, 16000),
                                                    field("stream", T::Bool, true),
                                                }));
  // Conversions are mixed here: max_pages is kept as written, while concurrency is made a whole
  // number on loading. The branches default must be an explicit empty array, since get_list
  // refuses anything that is not an array, null included.
  sections.push_back(make_section("wiki", {
                                              field("enabled", T::Bool, false),
                                              field("branches", T::List, json::array()),
                                              field("default_branch_only", T::Bool, true),
                                              field("view", T::Str, "comprehensive"),
                                              field("max_pages", T::Int, 30),
                                              field("max_pages_per_build", T::Int, 40),
                                              field("file_change_threshold", T::Int, 25),
                                              field("min_interval_s", T::Float, 3600.0),
                                              field("schedule_interval_s", T::Float, 0.0),
                                              field("idle_only", T::Bool, true),
                                              field("incremental_edits", T::Bool, true),
                                              field("retrieval_top_k", T::Int, 30),
                                              field("chunk_words", T::Int, 350),
                                              field("chunk_overlap", T::Int, 100),
                                              field("min_citations_per_page", T::Int, 5),
                                              field("answer_token_budget", T::Int, 16000),
                                              field("code_context_token_budget", T::Int, 16000),
                                              field("ask_followup", T::Bool, true),
                                              field("deep_research_max_steps", T::Int, 8),
                                              field("diagrams", T::Bool, true),
                                              field("sequence_diagrams", T::Bool, true),
                                              field("planning", T::Str, "structural"),
                                              field("concurrency", T::Int, 4, FromDict::Int),
                                              field("max_consecutive_model_failures", T::Int, 3),
                                              field("business_context", T::Bool, true),
                                              field("enrich", T::Bool, false),
                                              field("enrich_threshold", T::Float, 0.5, FromDict::Float),
                                              field("enrich_max_fixes", T::Int, 8, FromDict::Int),
                                              field("steering", T::Bool, true),
                                              field("lint_llm", T::Bool, false),
                                              field("max_files_per_page", T::Int, 40, FromDict::Int),
                                              field("include_tests", T::Bool, false, FromDict::Truth),
                                          }));
  // Every field here names a conversion, so a value of another kind is converted or refused while
  // the document loads, not at the first read: max_retries given as the text "2" is stored as the
  // number 2.
  sections.push_back(
      make_section("decision", {
                                   field("enabled", T::Bool, false, FromDict::Truth),
                                   field("base_url", T::Str, kDefaultDecisionBaseUrl, FromDict::Text),
                                   field("model", T::Str, kDefaultDecisionModel, FromDict::Text),
                                   field("timeout_s", T::Float, 30.0, FromDict::Float),
                                   field("max_retries", T::Int, 2, FromDict::Int),
                                   field("max_concurrency", T::Int, 8, FromDict::Int),
                                   field("max_calls_per_run", T::Int, 500, FromDict::Int),
                                   field("max_tokens_per_run", T::Int, 2000000, FromDict::Int),
                                   field("send_source", T::Bool, false, FromDict::Truth),
                                   field("ask_filter", T::Bool, false, FromDict::Truth),
                                   field("resolve_edges", T::Bool, false, FromDict::Truth),
                                   field("lint_pairs", T::Bool, false, FromDict::Truth),
                                   field("search_rerank", T::Bool, false, FromDict::Truth),
                               }));
  return sections;
}

// Takes the names by value, so sorting leaves the caller's list in its order. The views must stay
// valid until the call returns.
std::string sorted_join(std::vector<std::string_view> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Words for the shape errors of from_dict, which name the kind of the value and do not print its
// contents.
std::string kind_name(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "whole number";
    case json::value_t::number_float:
      return "floating number";
    case json::value_t::string:
      return "text";
    case json::value_t::array:
      return "list";
    case json::value_t::object:
      return "mapping";
    default:
      return "value";
  }
}

// Null, false, zero and empty containers are false, other values true, except that a text is read
// as a yes/no word: a quoted "false" in a file means false, and a word that is neither fails rather
// than silently counting as true.
bool truth_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>() != 0.0;
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Blank text has to be handled before truth_word, which knows no empty word and would send
      // it to the refusal below.
      if (utils::text::strip(text).empty()) return false;
      if (auto word = detail::truth_word(text)) return *word;
      throw utils::ValueError("cannot interpret " + detail::quoted_form(value) + " as a boolean");
    }
    default:
      // Only lists and mappings normally get here, and they count as true when they hold at least
      // one element.
      return !value.empty();
  }
}

// Time-outs where zero, a negative, an infinite or a not-a-number value is never meant. A committed
// file could otherwise make git's listing fail at once, so that discovery falls back to its walk
// (which knows only the root ignore file), or never end. Such a value gives way to the default.
constexpr std::pair<std::string_view, std::string_view> kPositiveTimeouts[] = {{"index", "git_timeout_s"}};

// Only numbers are judged. A text passes, is stored as written, and is refused later by get_float.
// For index.git_timeout_s the values 0, -5 and infinity are refused, and 0.5 is accepted.
bool is_refused_timeout(std::string_view section, std::string_view key, const json& value) {
  const auto* const end = std::end(kPositiveTimeouts);
  if (std::find(std::begin(kPositiveTimeouts), end, std::pair{section, key}) == end) return false;
  if (!value.is_number()) return false;
  const double seconds = value.get<double>();
  return !std::isfinite(seconds) || seconds <= 0;
}

// Applied by from_dict to values read from a document; values set from outside go through
// coerce_value, which has stricter rules in places. Int here turns true into 1, where coerce_int
// refuses it.
json convert_for_dict(FromDict conversion, const json& value) {
  switch (conversion) {
    case FromDict::Keep:
      return value;
    case FromDict::Int:
      return detail::to_whole_number(value);
    case FromDict::Float:
      return detail::to_floating_number(value);
    case FromDict::Text:
      return value.is_string() ? value : json(detail::written_form(value));
    case FromDict::Truth:
      return truth_value(value);
  }
  // Reached only if the enum holds a value outside its named cases.
  return value;
}

}  // namespace

// --- shared helpers ----------------------------------------------------------------------------------

namespace detail {

// Built once, on the first call, and not changed afterwards. Code elsewhere relies on that: the
// Section objects keep only an index into it, and field_map, validate_key and section_fields hand
// out references and spans into it.
const std::vector<SectionDef>& section_types() {
  static const std::vector<SectionDef> sections = build_section_types();
  return sections;
}

// The result is a position in section_types(), which the Section constructor stores as its index.
std::optional<std::size_t> find_section(std::string_view section) {
  const auto& sections = section_types();
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (sections[i].name == section) return i;
  }
  return std::nullopt;
}

// The throwing form of find_section, for names that come from a caller. The message lists the
// names of kSectionNames, so that array and the table must hold the same sections.
const SectionDef& field_map(std::string_view section) {
  if (auto index = find_section(section)) return section_types()[*index];
  throw ConfigKeyError("Unknown config section: " + utils::text::repr(section) +
                       ". Must be one of: " + sorted_join({kSectionNames.begin(), kSectionNames.end()}));
}

// The section name serves only the message; the lookup uses def alone. The reference returned
// points into def, so def must outlive it, which holds for definitions taken from section_types().
const FieldDef& validate_key(const SectionDef& def, std::string_view section, std::string_view key) {
  for (const FieldDef& field : def.fields) {
    if (field.spec.name == key) return field;
  }
  std::vector<std::string_view> names;
  for (const FieldDef& field : def.fields) names.push_back(field.spec.name);
  throw ConfigKeyError("Unknown config key: " + std::string(section) + "." + std::string(key) +
                       ". Valid keys for " + std::string(section) + ": " + sorted_join(std::move(names)));
}

// Text comes back as it is, without quotes, which makes this the form for storing a value as text.
std::string written_form(const json& value) {
  return value.is_string() ? value.get<std::string>() : utils::pyjson::repr(value);
}

// Unlike written_form, this sends text through repr as well; it is the form used where an error
// message shows a value.
std::string quoted_form(const json& value) {
  return utils::pyjson::repr(value);
}

// Shared by coerce_bool and truth_value, so both accept the same words. Case and outer blanks do
// not matter: " On " is true. Nothing means "not a yes/no word", which the callers must keep apart
// from false; the text "2" gives nothing.
std::optional<bool> truth_word(std::string_view text) {
  const std::string word = utils::text::lower(utils::text::strip(text));
  if (word == "yes" || word == "true" || word == "1" || word == "on") return true;
  if (word == "no" || word == "false" || word == "0" || word == "off") return false;
  return std::nullopt;
}

// Cuts toward zero: 2.9 gives 2 and -2.9 gives -2. The NaN test is needed because every comparison
// with NaN is false, so the range check would let it through to the cast.
std::int64_t float_to_int(double value) {
  if (std::isnan(value)) throw utils::ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw utils::ValueError("cannot convert float infinity to integer");
  const double cut = std::trunc(value);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (cut >= 9223372036854775808.0 || cut < -9223372036854775808.0) {
    // Casting a double outside the range of the integer type is undefined behaviour, so this must
    // throw before the cast. The lower limit itself is allowed, since -2^63 fits.
    throw utils::ValueError("integer out of range: " + utils::text::float_repr(value));
  }
  return static_cast<std::int64_t>(cut);
}

// Whole numbers pass unchanged, even an unsigned one too large for a signed 64-bit integer;
// get_int refuses that one when it is read. Fractions are cut by float_to_int, and null, lists and
// mappings throw.
json to_whole_number(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return value;
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case json::value_t::number_float:
      return float_to_int(value.get<double>());
    case json::value_t::string:
      return utils::text::parse_int(value.get_ref<const std::string&>());
    default:
      throw utils::ValueError("could not convert " + quoted_form(value) + " to int");
  }
}

// The result is stored as a floating number even when the input is whole, so 5 becomes 5.0. Whole
// numbers beyond 2^53 may be rounded. Infinity and NaN are not refused here; coerce_float adds
// that check for values set from outside.
json to_floating_number(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return value.get<double>();
    case json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case json::value_t::string:
      return utils::text::parse_float(value.get_ref<const std::string&>());
    default:
      throw utils::ValueError("could not convert " + quoted_form(value) + " to float");
  }
}

}  // namespace detail

// The empty result for a value outside the enum is a signal: coerce_value then writes "a
// compatible type" in its message.
std::string_view type_name(FieldType type) {
  switch (type) {
    case FieldType::Int:
      return "int";
    case FieldType::Float:
      return "float";
    case FieldType::Str:
      return "str";
    case FieldType::Bool:
      return "bool";
    case FieldType::List:
      return "list";
  }
  return "";
}

// The span views the static table, so it stays valid after the call. An unknown section throws
// ConfigKeyError.
std::span<const FieldSpec> section_fields(std::string_view section) {
  return detail::field_map(section).specs;
}

// Returns a copy, so a caller may change it without touching the table.
json field_default(std::string_view section, std::string_view key) {
  return detail::validate_key(detail::field_map(section), section, key).default_value;
}

// --- Section -------------------------------------------------------------------------------------------

Section::Section(std::string_view section)
    : section_index_(*detail::find_section(section)), values_(std::make_unique<json>(json::object())) {
  // Storing every field's default up front sets the invariant that get and set rest on: each valid
  // key is present, so they use the result of find without testing it. The name passed in must be
  // one that find_section knows, as its result is used directly.
  for (const FieldDef& field : detail::section_types()[section_index_].fields) {
    (*values_)[std::string(field.spec.name)] = field.default_value;
  }
}

// Copies the JSON document itself, so a later set on one object does not show in the other.
Section::Section(const Section& other)
    : section_index_(other.section_index_), values_(std::make_unique<json>(*other.values_)) {}

// Moves the contents into a new document instead of taking the pointer, so the source still owns
// one. That document is left null: the source can be assigned to or destroyed, but its keys are
// gone.
Section::Section(Section&& other) noexcept
    : section_index_(other.section_index_), values_(std::make_unique<json>(std::move(*other.values_))) {}

// The section index is copied too, so the target takes on the other's identity. Assigning a
// section of another name to a member of Config would change the name under which Config::section
// finds it.
Section& Section::operator=(const Section& other) {
  if (this != &other) {
    section_index_ = other.section_index_;
    *values_ = *other.values_;
  }
  return *this;
}

// No self test is needed: the library's json assignment takes its operand by value and swaps, so
// moving an object onto itself keeps the contents.
Section& Section::operator=(Section&& other) noexcept {
  section_index_ = other.section_index_;
  *values_ = std::move(*other.values_);
  return *this;
}

// Destroying the unique_ptr needs the complete json type, which is available here.
Section::~Section() = default;

std::string_view Section::name() const {
  return detail::section_types()[section_index_].name;
}

std::span<const FieldSpec> Section::fields() const {
  return detail::section_types()[section_index_].specs;
}

// Answers false for an unknown key, where get and set throw.
bool Section::has(std::string_view key) const {
  return values_->contains(key);
}

// validate_key throws for an unknown key before the lookup, so the find below always hits as long
// as the object has not been moved from. The reference points into this section's document, and a
// later set of the same key changes what it shows.
const json& Section::get(std::string_view key) const {
  detail::validate_key(detail::section_types()[section_index_], name(), key);
  return values_->find(key).value();
}

// Replaces the value of an existing field and cannot add one. The kind is not checked, so the
// caller converts first, as from_dict does; a value of the wrong kind is noticed only by the typed
// getters.
void Section::set(std::string_view key, json value) {
  detail::validate_key(detail::section_types()[section_index_], name(), key);
  values_->find(key).value() = std::move(value);
}

const json& Section::values() const {
  return *values_;
}

// Numbers compare by value, not by kind, so sections that differ only in 10 against 10.0 are
// equal.
bool Section::operator==(const Section& other) const {
  return section_index_ == other.section_index_ && *values_ == *other.values_;
}

namespace {

// Being marked as never returning, this lets get_int and get_bool end with a call to it and no
// return value.
[[noreturn]] void bad_read(const Section& section, std::string_view key, const json& value,
                           std::string_view expected) {
  throw utils::TypeError("Config value " + std::string(section.name()) + "." + std::string(key) + " is " +
                         detail::quoted_form(value) + ", expected " + std::string(expected));
}

}  // namespace

// Accepts whole numbers and finite floating ones, cutting the fraction: 3600.5 reads as 3600.
// Booleans and text are refused, even the text "10".
std::int64_t Section::get_int(std::string_view key) const {
  const json& value = get(key);
  try {
    if (value.is_number_integer()) {
      // A value above the signed maximum would wrap to a negative number in the cast below. For
      // example, 9223372036854775808 is held as unsigned and is refused here.
      if (value.is_number_unsigned() &&
          value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        bad_read(*this, key, value, "int");
      }
      return value.get<std::int64_t>();
    }
    if (value.is_number_float()) return detail::float_to_int(value.get<double>());
  } catch (const utils::ValueError&) {
  }
  // Also reached when float_to_int throws for NaN, infinity or a number out of range: the empty
  // catch drops that error so that this one can name the section and key.
  bad_read(*this, key, value, "int");
}

// Whole numbers are accepted and widened, so 5 reads as 5.0. Booleans and text are refused.
double Section::get_float(std::string_view key) const {
  const json& value = get(key);
  if (!value.is_number()) bad_read(*this, key, value, "float");
  return value.get<double>();
}

// Only lists and mappings are refused. Numbers, booleans and null come back in their written form,
// so a null does not read as an empty text.
std::string Section::get_str(std::string_view key) const {
  const json& value = get(key);
  if (value.is_structured()) bad_read(*this, key, value, "str");
  return detail::written_form(value);
}

// Reads by the same rules as the Truth conversion, so a field kept as written still gives false
// for the text "off".
bool Section::get_bool(std::string_view key) const {
  const json& value = get(key);
  try {
    return truth_value(value);
  } catch (const utils::ValueError&) {
    // Replaces an error that shows only the value with one that also names the section and key.
    bad_read(*this, key, value, "bool");
  }
}

// Does not split text at commas as coerce_list does: a single text where a list belongs is
// refused. Items that are not text are turned into text.
std::vector<std::string> Section::get_list(std::string_view key) const {
  const json& value = get(key);
  if (!value.is_array()) bad_read(*this, key, value, "list");
  std::vector<std::string> items;
  for (const json& item : value) items.push_back(detail::written_form(item));
  return items;
}

// --- Config ----------------------------------------------------------------------------------------------

Section& Config::section(std::string_view name) {
  // Casting const away is allowed because this overload runs only on an object that is not const;
  // the lookup itself stays in one place.
  return const_cast<Section&>(static_cast<const Config*>(this)->section(name));
}

const Section& Config::section(std::string_view name) const {
  // Each section in section_types() needs its member in this list, or from_dict fails when it asks
  // for that section. The match is on the name each member reports, not on its position.
  const Section* sections[] = {&index, &branches, &context, &service, &daemon, &generation, &wiki, &decision};
  for (const Section* section : sections) {
    if (section->name() == name) return *section;
  }
  detail::field_map(name);  // throws the unknown-section refusal
  // Reached only for a name that is in the table but that no member bears.
  throw ConfigKeyError("Unknown config section: " + utils::text::repr(name));
}

// Writes every field of every section, those still at their defaults included. The values are
// copies, so changing the result leaves the Config alone.
json Config::to_dict() const {
  json out = json::object();
  for (std::string_view name : kSectionNames) out[std::string(name)] = section(name).values();
  return out;
}

// Walks the table and not the document, so sections and keys that the table does not know are
// ignored without an error. A document whose index section holds debounce_ms 200 and an unknown
// key gives 200 for debounce_ms and defaults for all the rest.
Config Config::from_dict(const json& data) {
  // A null document is refused too, so a caller with an empty file must pass an empty mapping
  // instead.
  if (!data.is_object()) {
    throw utils::TypeError("Configuration document must be a mapping of sections, got " + kind_name(data));
  }
  Config config;
  for (const SectionDef& def : detail::section_types()) {
    const std::string name(def.name);
    const auto found = data.find(name);
    // A section name followed by nothing reads as null; it means an empty section.
    const json empty = json::object();
    // Both choices are const objects that already exist, so this binds a reference without copying
    // the section; "empty" has to be a named variable to outlive the statement.
    const json& given = (found == data.end() || found->is_null()) ? empty : *found;
    if (!given.is_object()) {
      throw utils::TypeError("Configuration section '" + name + "' must be a mapping, got " +
                             kind_name(given));
    }
    Section& section = config.section(def.name);
    for (const FieldDef& field : def.fields) {
      const std::string key(field.spec.name);
      // Only a missing key counts as not given. A key written with null goes on to the conversion,
      // where Keep stores the null and Int throws.
      const auto value = given.find(key);
      if (value == given.end()) continue;  // the record already holds the default
      json converted;
      try {
        converted = convert_for_dict(field.from_dict, *value);
      } catch (const utils::ValueError& error) {
        // The converters see only the value, so the section and key are added here, where they are
        // known.
        throw utils::ValueError("Invalid value for " + name + "." + key + ": " + error.what());
      }
      // Judged after the conversion, so the test sees the value that would be stored. With
      // index.git_timeout_s at 0, a warning is logged, set is skipped and the default 30.0 stays;
      // the rest of the document still loads.
      if (is_refused_timeout(def.name, key, converted)) {
        detail::log_warning("Ignoring " + name + "." + key + "=" + detail::written_form(converted) +
                            ": a time-out must be a finite number of seconds above zero; using the default " +
                            detail::written_form(field.default_value));
        continue;
      }
      section.set(key, std::move(converted));
    }
  }
  return config;
}

}  // namespace halvet_mordane::config
