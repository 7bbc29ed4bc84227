// Keywords of a task: its words, then the parts of its camel-case words.

#include <unordered_set>

#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/workers/packwright.h"

namespace halvet_mordane::workers {

namespace text = utils::text;

// Function words, and the verbs every coding request uses, which would match half the index.
const std::set<std::string, std::less<>> Packwright::kStopWords{
    "a",    "above",     "add",     "after", "again",   "all",   "an",     "and",     "are",    "as",
    "at",   "be",        "because", "been",  "before",  "being", "below",  "between", "build",  "but",
    "by",   "can",       "change",  "could", "create",  "did",   "do",     "does",    "during", "each",
    "few",  "fix",       "for",     "from",  "further", "had",   "has",    "have",    "here",   "how",
    "if",   "implement", "in",      "into",  "is",      "just",  "make",   "may",     "might",  "modify",
    "more", "most",      "must",    "need",  "no",      "nor",   "not",    "of",      "on",     "once",
    "only", "or",        "other",   "own",   "same",    "shall", "should", "so",      "some",   "such",
    "than", "the",       "then",    "there", "through", "to",    "too",    "under",   "until",  "update",
    "very", "was",       "were",    "when",  "where",   "while", "why",    "will",    "with",   "would"};

namespace {

// Longer than two characters (code points) and not a stop word.
bool is_keyword(const std::string& word) {
  return text::cp_len(word) > 2 && !Packwright::kStopWords.contains(word);
}

}  // namespace

std::vector<std::string> Packwright::_extract_keywords(std::string_view task) {
  std::vector<std::string> keywords;
  for (std::string& word : text::split(text::lower(task))) {
    if (is_keyword(word)) keywords.push_back(std::move(word));
  }
  // Parts come after every whole word, so that the ten searched keywords favour what the task said.
  for (const std::string& word : text::split(task)) {
    for (const std::string& part : _split_camel_case(word)) {
      std::string lowered = text::lower(part);
      if (is_keyword(lowered)) keywords.push_back(std::move(lowered));
    }
  }

  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (std::string& keyword : keywords) {
    if (seen.insert(keyword).second) unique.push_back(std::move(keyword));
  }
  return unique;
}

std::vector<std::string> Packwright::_split_camel_case(std::string_view word) {
  std::vector<std::string> parts;
  std::u32string current;
  for (char32_t c : text::to_u32(word)) {
    if (text::is_upper_cp(c) && !current.empty()) {
      parts.push_back(text::from_u32(current));
      current.clear();
    }
    current.push_back(c);
  }
  if (!current.empty()) parts.push_back(text::from_u32(current));
  return parts;
}

}  // namespace halvet_mordane::workers
