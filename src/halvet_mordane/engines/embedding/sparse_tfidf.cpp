// The default built-in backend: sparse term vectors of code-aware terms. Identifiers are split into
// their words (camelCase, snake_case, digits) and kept whole as well, so that a question in plain
// words and an exact name both meet the symbol. Stored weights are term frequencies only, scaled by
// the field a term came from; the inverse document frequency is applied by the search over the whole
// stored set (storage::SparseTermIndex), so no weight depends on the batch a vector was made in.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/models/symbol.h"
#include "halvet_mordane/storage/repository.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

namespace {

namespace text = utils::text;

// Words that say nothing about what code does, in questions and in docstrings alike.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> kWords = {
      "a",     "an",    "the",    "of",   "to",   "in",   "on",   "for",    "from",  "by",    "with",
      "and",   "or",    "is",     "are",  "be",   "it",   "its",  "that",   "this",  "which", "what",
      "where", "when",  "how",    "does", "do",   "into", "as",   "at",     "if",    "not",   "no",
      "can",   "will",  "should", "was",  "were", "has",  "have", "had",    "then",  "than",  "there",
      "these", "those", "their",  "them", "they", "you",  "your", "we",     "our",   "me",    "my",
      "so",    "but",   "any",    "each", "self", "cls",  "none", "return", "def",   "used",  "use",
      "uses",  "also",  "see",    "may",  "must", "such", "only", "been",   "being", "some",  "more"};
  return kWords;
}

// Abbreviations that code spells short and prose spells out: both sides meet at the long form.
const std::unordered_map<std::string_view, std::string_view>& spelled_out() {
  static const std::unordered_map<std::string_view, std::string_view> kWords = {
      {"app", "application"},   {"conn", "connection"},     {"config", "configuration"},
      {"cfg", "configuration"}, {"conf", "configuration"},  {"db", "database"},
      {"env", "environment"},   {"msg", "message"},         {"req", "request"},
      {"resp", "response"},     {"err", "error"},           {"exc", "exception"},
      {"fn", "function"},       {"func", "function"},       {"arg", "argument"},
      {"args", "arguments"},    {"param", "parameter"},     {"params", "parameters"},
      {"attr", "attribute"},    {"attrs", "attributes"},    {"dir", "directory"},
      {"str", "string"},        {"impl", "implementation"}, {"auth", "authentication"},
      {"obj", "object"},        {"ctx", "context"},         {"val", "value"},
      {"num", "number"},        {"idx", "index"},           {"len", "length"},
      {"info", "information"},  {"init", "initialize"},     {"tmp", "temporary"},
      {"src", "source"},        {"dst", "destination"},     {"lib", "library"},
      {"util", "utility"},      {"pkg", "package"},         {"mod", "module"},
      {"sess", "session"},      {"txn", "transaction"},     {"stmt", "statement"},
      {"col", "column"},        {"cols", "columns"},        {"tbl", "table"},
      {"ref", "reference"},     {"dict", "dictionary"},     {"doc", "document"},
      {"max", "maximum"},       {"min", "minimum"}};
  return kWords;
}

// How much a term counts by where it stands: the symbol's own name most, its signature next, the
// qualifier and the docstring least.
constexpr double kNameWeight = 3.0;
constexpr double kSignatureWeight = 1.5;
constexpr double kQualifierWeight = 1.0;
constexpr double kDocWeight = 1.0;

bool ends_with(const std::string& word, std::string_view suffix) {
  return word.size() >= suffix.size() &&
         word.compare(word.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool has_vowel(std::string_view part) {
  return part.find_first_of("aeiouy") != std::string_view::npos;
}

bool is_consonant(char c) {
  return c >= 'a' && c <= 'z' && std::string_view("aeiou").find(c) == std::string_view::npos;
}

}  // namespace

std::string SparseTfidfBackend::_stem(std::string word) {
  if (word.size() <= 3) return word;
  // Plurals.
  if (ends_with(word, "sses")) {
    word.resize(word.size() - 2);
  } else if (ends_with(word, "ies") && word.size() > 4) {
    word.replace(word.size() - 3, 3, "i");
  } else if (ends_with(word, "s") && !ends_with(word, "ss") && !ends_with(word, "us") &&
             !ends_with(word, "is")) {
    word.pop_back();
  }
  // Verb forms: "signed", "signing" and "signs" meet "sign".
  for (std::string_view suffix : {std::string_view("ing"), std::string_view("ed")}) {
    if (ends_with(word, suffix) && word.size() - suffix.size() >= 3 &&
        has_vowel(std::string_view(word).substr(0, word.size() - suffix.size()))) {
      word.resize(word.size() - suffix.size());
      const std::size_t n = word.size();
      if (n >= 2 && word[n - 1] == word[n - 2] && is_consonant(word[n - 1]) &&
          std::string_view("lsz").find(word[n - 1]) == std::string_view::npos)
        word.pop_back();
      break;
    }
  }
  // Derived words: "serializer", "serialization" and "serialize" meet.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kDerived = {
      {{"ization", "iz"},
       {"ation", ""},
       {"ition", ""},
       {"ment", ""},
       {"ness", ""},
       {"ion", ""},
       {"ity", ""},
       {"ify", ""},
       {"er", ""},
       {"or", ""}}};
  for (const auto& [suffix, replacement] : kDerived) {
    if (ends_with(word, suffix) && word.size() - suffix.size() >= 4) {
      word.replace(word.size() - suffix.size(), suffix.size(), replacement);
      break;
    }
  }
  if (ends_with(word, "e") && word.size() > 4) word.pop_back();
  if (ends_with(word, "y") && word.size() > 3) word.back() = 'i';
  return word;
}

std::vector<std::string> SparseTfidfBackend::_identifier_words(std::string_view identifier) {
  const std::u32string chars = text::to_u32(identifier);
  std::vector<std::string> words;
  std::u32string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(text::lower(text::from_u32(current)));
    current.clear();
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (!text::is_alnum_cp(c)) {
      flush();
      continue;
    }
    if (!current.empty()) {
      const char32_t before = current.back();
      const bool digit_edge = text::is_digit_cp(c) != text::is_digit_cp(before);
      const bool camel = text::is_upper_cp(c) && text::is_lower_cp(before);
      // "HTTPServer": the capital that starts "Server" ends "HTTP".
      const bool acronym_end = text::is_upper_cp(c) && text::is_upper_cp(before) && i + 1 < chars.size() &&
                               text::is_lower_cp(chars[i + 1]);
      if (digit_edge || camel || acronym_end) flush();
    }
    current += c;
  }
  flush();
  return words;
}

void SparseTfidfBackend::_add_terms(std::string_view field, double weight, TermWeights& weights) const {
  std::unordered_map<std::string, int> counts;
  std::vector<std::string> order;
  auto count = [&](std::string term) {
    auto [it, fresh] = counts.try_emplace(std::move(term), 0);
    if (fresh) order.push_back(it->first);
    ++it->second;
  };
  const std::u32string chars = text::to_u32(field);
  std::size_t i = 0;
  while (i < chars.size()) {
    while (i < chars.size() && !(text::is_alnum_cp(chars[i]) || chars[i] == U'_')) ++i;
    const std::size_t start = i;
    while (i < chars.size() && (text::is_alnum_cp(chars[i]) || chars[i] == U'_')) ++i;
    if (i == start) break;
    const std::string token = text::from_u32(chars.substr(start, i - start));
    std::vector<std::string> words = _identifier_words(token);
    std::string whole;
    for (const std::string& word : words) whole += word;
    for (const std::string& word : words) {
      if (word.size() < 2 || stop_words().contains(word)) continue;
      const auto long_form = spelled_out().find(word);
      count(_stem(long_form == spelled_out().end() ? word : std::string(long_form->second)));
    }
    // The identifier whole, spelled without its separators, so that an exact name matches exactly
    // whether it was written in camel case or snake case.
    if (words.size() > 1 && whole.size() >= 2) count("=" + whole);
  }
  for (const std::string& term : order) {
    weights[term] += weight * (1.0 + std::log(static_cast<double>(counts.at(term))));
  }
}

storage::SparseTerms SparseTfidfBackend::_hashed(const TermWeights& weights) {
  storage::SparseTerms terms;
  terms.reserve(weights.size());
  for (const auto& [term, weight] : weights) {
    // FNV-1a: fixed on every machine, and the 24-bit space keeps collisions rare in any repository.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : term) hash = (hash ^ c) * 1099511628211ull;
    terms.emplace_back(static_cast<std::uint32_t>(hash % storage::kSparseTermSpace), weight);
  }
  return terms;
}

storage::SparseTerms SparseTfidfBackend::_terms(std::string_view input) const {
  TermWeights weights;
  const std::size_t first_break = input.find('\n');
  if (first_break == std::string_view::npos) {
    // A question or a name: every word counts alike.
    _add_terms(input, 1.0, weights);
    return _hashed(weights);
  }
  // A symbol, as symbol_embedding_text writes it: "kind qualified.name", then the signature, then
  // the docstring. The kind is left out: it says what the symbol is, not what it does.
  std::string_view head = input.substr(0, first_break);
  const std::size_t space = head.find(' ');
  const std::string_view fqn = space == std::string_view::npos ? head : head.substr(space + 1);
  const std::size_t last_dot = fqn.find_last_of(".:/#");
  const std::string_view name = last_dot == std::string_view::npos ? fqn : fqn.substr(last_dot + 1);
  _add_terms(name, kNameWeight, weights);
  if (last_dot != std::string_view::npos) _add_terms(fqn.substr(0, last_dot), kQualifierWeight, weights);
  std::string_view rest = input.substr(first_break + 1);
  const std::size_t second_break = rest.find('\n');
  _add_terms(rest.substr(0, second_break), kSignatureWeight, weights);
  if (second_break != std::string_view::npos) _add_terms(rest.substr(second_break + 1), kDocWeight, weights);
  return _hashed(weights);
}

std::vector<Embedding> SparseTfidfBackend::embed(const std::vector<std::string>& texts) {
  std::vector<Embedding> vectors;
  vectors.reserve(texts.size());
  for (const std::string& input : texts) vectors.push_back(storage::make_sparse_embedding(_terms(input)));
  return vectors;
}

std::string symbol_embedding_text(const models::Symbol& symbol) {
  std::string result = symbol.kind() + " " + symbol.fqn() + "\n";
  if (symbol.signature()) result += *symbol.signature();
  if (symbol.docstring() && !symbol.docstring()->empty()) result += "\n" + *symbol.docstring();
  return result;
}

std::int64_t embed_missing_symbols(EmbeddingEngine& engine, storage::Repository& repository,
                                   std::int64_t batch) {
  const std::string model = engine.backend_name();
  std::int64_t embedded = 0;
  std::int64_t after_id = 0;
  for (;;) {
    const std::vector<models::Symbol> symbols =
        repository.get_symbols_without_embedding(model, batch, after_id);
    if (symbols.empty()) break;
    std::vector<std::string> texts;
    texts.reserve(symbols.size());
    for (const models::Symbol& symbol : symbols) texts.push_back(symbol_embedding_text(symbol));
    const std::vector<Embedding> vectors = engine.embed(texts);
    if (vectors.size() != symbols.size())
      throw EmbeddingError("the embedding backend answered a wrong count");
    std::vector<std::pair<std::int64_t, std::vector<double>>> stored;
    stored.reserve(symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      if (symbols[i].id()) stored.emplace_back(*symbols[i].id(), vectors[i]);
    }
    repository.store_symbol_embeddings(stored, model);
    embedded += static_cast<std::int64_t>(stored.size());
    after_id = symbols.back().id().value_or(after_id);
    if (static_cast<std::int64_t>(symbols.size()) < batch) break;
  }
  return embedded;
}

}  // namespace halvet_mordane::engines
