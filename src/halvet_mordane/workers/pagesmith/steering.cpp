// The owner's steering file: where it is, how it is read and leniently validated, and what the builder
// takes from it (exclusions and prompt guidance).

#include "halvet_mordane/workers/pagesmith/steering.h"

#include <string>
#include <system_error>
#include <vector>

#include "halvet_mordane/config/config.h"
#include "halvet_mordane/utils/pyjson.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/pagesmith/core.h"
#include "halvet_mordane/workers/pagesmith/internal.h"

namespace halvet_mordane::workers {

namespace fs = std::filesystem;
using pagesmith_detail::logger;

namespace {

// The text form of a value as the owner would read it: text unchanged, everything else in its
// literal form (5, 2.5, True, None, ['a']).
std::string text_form(const PageJson& value) {
  return value.is_string() ? value.get<std::string>() : utils::pyjson::repr(value);
}

bool is_blank(const PageJson& value) {
  return utils::text::strip(text_form(value)).empty();
}

std::string norm_prefix(const PageJson& value) {
  std::string path = utils::text::replace(text_form(value), "\\", "/");
  while (path.ends_with('/')) path.pop_back();
  return path;
}

std::string clip(const PageJson& value) {
  return utils::text::cp_cut(utils::text::strip(text_form(value)), _STEERING_MAX_CHARS);
}

std::string type_name(const PageJson& value) {
  if (value.is_object()) return "dict";
  if (value.is_boolean()) return "bool";
  if (value.is_number_float()) return "float";
  if (value.is_number()) return "int";
  return value.type_name();
}

// A value that should be a list: text counts as one entry, nothing as none, anything else is refused
// with a warning.
PageJson as_list(const PageJson& value, std::string_view key) {
  if (value.is_null()) return PageJson::array();
  if (value.is_string()) return PageJson::array({value});
  if (value.is_array()) return value;
  logger().warning("Ignoring steering key '%s': expected a list, got %s", std::string(key), type_name(value));
  return PageJson::array();
}

PageJson member(const PageJson& mapping, std::string_view key) {
  const auto found = mapping.find(key);
  return found == mapping.end() ? PageJson() : *found;
}

// A page entry's field when present and not empty (null, false, zero and empty values count as absent).
std::optional<std::string> given(const PageJson& entry, std::string_view key) {
  const PageJson value = member(entry, key);
  if (!utils::pyjson::truthy(value)) return std::nullopt;
  return text_form(value);
}

std::vector<std::string> usable_paths(const PageJson& value, std::string_view key) {
  std::vector<std::string> paths;
  for (const PageJson& item : as_list(value, key)) {
    if (!is_blank(item)) paths.push_back(norm_prefix(item));
  }
  return paths;
}

std::optional<PageJson> steering_page(const PageJson& entry) {
  if (!entry.is_object()) {
    logger().warning("Skipping steering page entry (expected a mapping): %s", utils::pyjson::repr(entry));
    return std::nullopt;
  }
  const std::vector<std::string> paths = usable_paths(member(entry, "paths"), "pages[].paths");
  std::optional<std::string> chosen = given(entry, "title");
  if (!chosen) chosen = given(entry, "id");
  const std::string title = utils::text::strip(chosen.value_or(""));
  if (title.empty() || paths.empty()) {
    logger().warning("Skipping steering page without title/paths: %s", utils::pyjson::repr(entry));
    return std::nullopt;
  }
  const PageJson raw_importance = member(entry, "importance");
  std::string importance = raw_importance.is_null() && !entry.contains("importance")
                               ? "medium"
                               : utils::text::lower(text_form(raw_importance));
  if (importance != "high" && importance != "medium" && importance != "low") importance = "medium";
  PageJson page = PageJson::object();
  page["id"] = given(entry, "id").value_or(title);
  page["title"] = title;
  page["description"] = given(entry, "description").value_or(title + " (owner-defined page).");
  page["paths"] = paths;
  page["importance"] = importance;
  return page;
}

}  // namespace

fs::path steering_path(const fs::path& repo_root) {
  return repo_root / "memory" / "lorebook" / "steering.yaml";
}

std::pair<PageJson, std::string> parse_steering(const fs::path& repo_root) {
  const fs::path path = steering_path(repo_root);
  std::error_code missing;
  if (!fs::is_regular_file(path, missing)) return {PageJson::object(), ""};

  std::string text;
  PageJson document;
  try {
    // A committed link may point inside the repository, never at a user's file outside it.
    const std::string bytes =
        pagesmith_detail::read_confined(repo_root, path, utils::safe_open::kSmallTextFileCap);
    if (!utils::text::is_valid_utf8(bytes)) throw utils::ValueError("the file is not valid UTF-8");
    text = utils::text::universal_newlines(bytes);
    document = config::read_yaml_document(text);
  } catch (const std::exception& error) {
    logger().warning("Ignoring unreadable steering.yaml: %s", error.what());
    return {PageJson::object(), ""};
  }
  if (!document.is_object()) {
    if (!document.is_null()) logger().warning("Ignoring steering.yaml: expected a mapping at the top level");
    return {PageJson::object(), ""};
  }

  PageJson notes = PageJson::array();
  for (const PageJson& note : as_list(member(document, "notes"), "notes")) {
    if (is_blank(note)) continue;
    if (notes.size() == _STEERING_MAX_NOTES) break;
    notes.push_back(clip(note));
  }
  const std::vector<std::string> exclude_paths =
      usable_paths(member(document, "exclude_paths"), "exclude_paths");
  PageJson emphasis = PageJson::object();
  if (const PageJson given_emphasis = member(document, "emphasis"); given_emphasis.is_object()) {
    for (const auto& [key, value] : given_emphasis.items()) {
      if (!is_blank(value)) emphasis[key] = clip(value);
    }
  }
  PageJson pages = PageJson::array();
  for (const PageJson& entry : as_list(member(document, "pages"), "pages")) {
    if (std::optional<PageJson> page = steering_page(entry)) pages.push_back(std::move(*page));
  }

  if (notes.empty() && exclude_paths.empty() && emphasis.empty() && pages.empty())
    return {PageJson::object(), ""};
  PageJson steering = PageJson::object();
  steering["notes"] = std::move(notes);
  steering["exclude_paths"] = exclude_paths;
  steering["emphasis"] = std::move(emphasis);
  steering["pages"] = std::move(pages);
  return {std::move(steering), _text_hash(text)};
}

std::pair<PageJson, std::string> PagesmithCore::_load_steering() {
  if (wiki_config.has("steering") && !wiki_config.steering()) return {PageJson::object(), ""};
  return parse_steering(repo_root);
}

bool steering_excludes(const PageJson& steering, std::string_view path) {
  const auto prefixes = steering.find("exclude_paths");
  if (prefixes == steering.end() || !prefixes->is_array()) return false;
  for (const PageJson& entry : *prefixes) {
    const std::string& prefix = entry.get_ref<const std::string&>();
    if (path == prefix ||
        (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/'))
      return true;
  }
  return false;
}

std::string steering_text(const PageJson& steering, std::optional<std::string_view> page_id) {
  if (steering.empty()) return "";
  std::vector<std::string> lines;
  for (const PageJson& note : member(steering, "notes")) lines.push_back("- " + note.get<std::string>());
  const PageJson emphasis = member(steering, "emphasis");
  for (std::optional<std::string_view> key : {std::optional<std::string_view>("*"), page_id}) {
    if (!key || key->empty() || !emphasis.is_object()) continue;
    const auto found = emphasis.find(*key);
    if (found != emphasis.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
      lines.push_back("- " + found->get<std::string>());
  }
  return utils::text::join(lines, "\n");
}

bool PagesmithCore::_is_excluded(std::string_view path) const {
  return steering_excludes(_state()._steering, path);
}

std::string PagesmithCore::_steering_text(std::optional<std::string_view> page_id) const {
  return steering_text(_state()._steering, page_id);
}

}  // namespace halvet_mordane::workers
