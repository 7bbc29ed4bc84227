// What each accepted symbol carries besides its location (documented parameters, neighbours in its
// file, a usage line, test presence) and the advice of the whole pack.

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "halvet_mordane/journalkit/journalkit.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::workers {

namespace text = utils::text;
namespace regex = utils::regex;
using Json = nlohmann::ordered_json;

namespace {

journalkit::Logger& logger() {
  static journalkit::Logger& log = journalkit::get_logger("halvet_mordane.workers.packwright");
  return log;
}

// A Sphinx type ends with its line; a Sphinx description runs on to the next field.
const regex::Regex& sphinx_type_pattern() {
  // With dot matching line feeds too, the lazy group stops only where the lookahead first holds;
  // ":type n: int" followed by a new line gives the name "n" and the type "int".
  static const regex::Regex pattern(R"(:type\s+(\w+):\s*(.+?)(?=\n|:param|:type|:return|$))", regex::kDotall);
  return pattern;
}
const regex::Regex& google_block_pattern() {
  // Group 1 is a run of indented entries, each of which needs a word, a later colon and some text
  // after it on the same line.
  static const regex::Regex pattern(R"(Args:\s*\n((?:\s+\w+.*:.+\n?)+))", regex::kIgnorecase);
  return pattern;
}
const regex::Regex& google_line_pattern() {
  // Groups are the name, the optional type in parentheses and the description: "n (int): how many"
  // gives "n", "int" and "how many".
  static const regex::Regex pattern(R"(\s*(\w+)(?:\s*\(([^)]+)\))?:\s*(.+))");
  return pattern;
}
const regex::Regex& sphinx_param_pattern() {
  // The lazy description may span lines, so it can carry line feeds at its end;
  // `ParameterList::add` strips them.
  static const regex::Regex pattern(R"(:param\s+(\w+):\s*(.+?)(?=:param|:type|:return|$))", regex::kDotall);
  return pattern;
}
const regex::Regex& jsdoc_param_pattern() {
  // The type comes before the name here, so group 1 is the type, 2 the name and 3 the description,
  // unlike the Google pattern. The description runs on over line ends to the next "@".
  static const regex::Regex pattern(R"(@param\s+(?:\{([^}]+)\}\s+)?(\w+)\s+(.+?)(?=@|$))", regex::kDotall);
  return pattern;
}

// The parameters found so far, each name once.
class ParameterList {
 public:
  bool taken(std::string_view name) const { return names_.contains(std::string(name)); }
  // Does not check for a repeated name itself: callers ask `taken` first, or the list would hold
  // the parameter twice. Without a type the "type" key is left out rather than set to null.
  void add(std::string_view name, std::string_view description, std::optional<std::string> type) {
    Json parameter{{"name", name}, {"description", text::strip(description)}};
    if (type) parameter["type"] = std::move(*type);
    names_.emplace(name);
    parameters_.push_back(std::move(parameter));
  }
  // Mutable on purpose, so that the finished list can be moved out.
  std::vector<Json>& items() { return parameters_; }

 private:
  std::unordered_set<std::string> names_;
  std::vector<Json> parameters_;
};

// A docstring that drives a pattern into its backtracking limit yields nothing in that style rather
// than failing the pack.
template <class Body>
void in_one_style(Body&& body) {
  // Only the regex limit is absorbed, so the following styles still get their turn; another
  // exception passes through to the caller.
  try {
    body();
  } catch (const regex::RegexLimitError&) {
  }
}

void add_google_parameters(std::string_view docstring, ParameterList& parameters) {
  const std::optional<regex::Match> block = google_block_pattern().search(docstring);
  if (!block) return;
  // Stripping trims only the ends of the block; inner lines keep their indentation, which the
  // leading `\s*` of the line pattern takes up.
  const std::string lines = text::strip(block->group(1));
  for (const std::string& line : text::split(lines, "\n")) {
    const std::optional<regex::Match> match = google_line_pattern().match(line);
    if (!match || parameters.taken(match->group(1))) continue;
    std::optional<std::string> type;
    // An empty group 2 means that no type was written in parentheses.
    if (!match->group(2).empty()) type = text::strip(match->group(2));
    parameters.add(match->group(1), match->group(3), std::move(type));
  }
}

// "Used in: <signature>" of the caller when it has one, else "Called by <kind> `<name>`".
std::optional<std::string> describe_caller(storage::Repository& repository,
                                           const storage::Reference& reference) {
  // Requires `caller_symbol` to be set; `_get_usage_example` deals with references that lack one
  // before it calls this.
  const storage::CallerSymbol& caller = *reference.caller_symbol;
  if (!caller.fqn.empty()) {
    std::optional<models::Symbol> found = repository.get_symbol_by_fqn(caller.fqn);
    if (found && found->signature() && !found->signature()->empty()) return "Used in: " + *found->signature();
  }
  const std::string& kind = caller.kind;
  std::string name = caller.name;
  // The reference's context stands in for a missing name; without a kind it is returned bare, and
  // with neither there is no usage line.
  if (name.empty()) name = reference.context;
  if (!kind.empty()) return "Called by " + kind + " `" + name + "`";
  if (!name.empty()) return name;
  return std::nullopt;
}

}  // namespace

// All styles feed one list in the order Google, Sphinx, JSDoc, so they can mix: if Google names
// `a` and Sphinx names `a` and `b`, the result has Google's `a` and Sphinx's `b`.
std::optional<std::vector<Json>> Packwright::_extract_parameters(
    const std::optional<std::string>& docstring) {
  if (!docstring || docstring->empty()) return std::nullopt;
  const std::string_view doc = *docstring;
  ParameterList parameters;

  // Types are gathered before any parameter is added, because a `:type` field may stand after the
  // `:param` it belongs to. For a repeated `:type` the last one counts, whereas for a repeated
  // parameter the first does.
  std::unordered_map<std::string, std::string> sphinx_types;
  in_one_style([&] {
    for (const regex::Match& match : sphinx_type_pattern().finditer(doc))
      sphinx_types.insert_or_assign(std::string(match.group(1)), text::strip(match.group(2)));
  });
  in_one_style([&] { add_google_parameters(doc, parameters); });
  in_one_style([&] {
    for (const regex::Match& match : sphinx_param_pattern().finditer(doc)) {
      if (parameters.taken(match.group(1))) continue;
      std::optional<std::string> type;
      if (auto found = sphinx_types.find(std::string(match.group(1))); found != sphinx_types.end())
        type = found->second;
      parameters.add(match.group(1), match.group(2), std::move(type));
    }
  });
  in_one_style([&] {
    for (const regex::Match& match : jsdoc_param_pattern().finditer(doc)) {
      if (parameters.taken(match.group(2))) continue;
      std::optional<std::string> type;
      if (!match.group(1).empty()) type = text::strip(match.group(1));
      parameters.add(match.group(2), match.group(3), std::move(type));
    }
  });

  if (parameters.items().empty()) return std::nullopt;
  // `items()` returns a reference, so without the move the whole list would be copied.
  return std::move(parameters.items());
}

std::optional<std::vector<Json>> Packwright::_get_related_symbols(const models::Symbol& symbol,
                                                                  const std::optional<std::string>& file_path,
                                                                  std::int64_t limit) {
  if (!file_path || file_path->empty() || symbol.file_id() == 0) return std::nullopt;
  static const std::set<std::string, std::less<>> kRelatedKinds{"class", "function", "method"};
  std::vector<Json> related;
  for (const models::Symbol& other : repository.get_symbols_by_file(symbol.file_id())) {
    // The symbol itself is recognised by its fqn, not its id, so another entry of the file with
    // the same fqn is left out as well.
    if (other.fqn() == symbol.fqn() || !kRelatedKinds.contains(other.kind())) continue;
    related.push_back(Json{{"fqn", other.fqn()}, {"kind", other.kind()}});
  }
  // The first `limit`, or, as a slice reads a negative bound, all but the last -`limit`.
  const auto size = static_cast<std::int64_t>(related.size());
  // With five neighbours, a limit of 3 keeps three, -2 keeps 5 - 2 = 3, and -9 gives -4, which the
  // clamp raises to 0. The upper bound stops `resize` from padding the list with null entries.
  related.resize(
      static_cast<std::size_t>(std::clamp<std::int64_t>(limit >= 0 ? limit : size + limit, 0, size)));
  if (related.empty()) return std::nullopt;
  return related;
}

std::optional<std::string> Packwright::_get_usage_example(const models::Symbol& symbol) {
  if (!symbol.id() || *symbol.id() == 0) return std::nullopt;
  const std::vector<storage::Reference> references = repository.get_references(symbol.fqn()).first;
  if (references.empty()) return std::nullopt;

  // The first reference of type "call" wins; with none, the first reference of whatever type is
  // used, which exists because the empty list has already returned.
  auto chosen = std::find_if(references.begin(), references.end(), [](const storage::Reference& reference) {
    return reference.usage_type == "call";
  });
  const storage::Reference& reference = chosen != references.end() ? *chosen : references.front();
  if (!reference.caller_symbol) {
    if (reference.context.empty()) return std::nullopt;
    // Can be empty when the context is only white space; `_build_pack` then leaves out
    // "usage_example".
    return text::strip(reference.context);
  }
  return describe_caller(repository, reference);
}

bool Packwright::_has_tests(const std::optional<std::string>& file_path) {
  if (!file_path || file_path->empty()) return false;
  // A test file is not asked about tests of its own.
  if (_is_test_file(*file_path)) return false;
  // Test presence is a mere extra, so a failed lookup is logged at debug level and counts as no
  // tests instead of ending the build. The other queries in these enrichments let their exceptions
  // through.
  try {
    return repository.has_tests_for(*file_path);
  } catch (const std::exception&) {
    logger().log_message(journalkit::Level::debug, "Failed to check tests for " + *file_path,
                         std::current_exception());
    return false;
  }
}

std::vector<std::string> Packwright::_generate_recommendations(std::string_view task,
                                                               const std::vector<Json>& symbols) {
  std::vector<std::string> recommendations;
  // No symbols gives the first advice, one to four the second, five or more neither.
  if (symbols.empty()) {
    recommendations.emplace_back("No matching symbols found. Try broader search terms.");
  } else if (symbols.size() < 5) {
    recommendations.emplace_back("Few symbols matched. Consider exploring related components.");
  }

  // The words are looked for as substrings of the lower-cased task, so "Testing" and "APIs" count
  // too.
  const std::string task_lower = text::lower(task);
  const bool has_function = std::any_of(symbols.begin(), symbols.end(), [](const Json& entry) {
    auto kind = entry.find("kind");
    return kind != entry.end() && *kind == "function";
  });
  if (task_lower.find("test") != std::string::npos && has_function)
    recommendations.emplace_back("Found functions - consider their test requirements.");
  if (task_lower.find("api") != std::string::npos || task_lower.find("endpoint") != std::string::npos)
    recommendations.emplace_back("Check for related API handlers and middleware.");

  if (recommendations.size() > 3) recommendations.resize(3);
  return recommendations;
}

}  // namespace halvet_mordane::workers
