// The backend that needs nothing. Its vectors are stored and compared with vectors made at other
// times, so tokenising, hashing and weighting are fixed exactly: the same texts in the same call give
// the same vectors, on every machine.

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "halvet_mordane/engines/embedding.h"
#include "halvet_mordane/engines/embedding/internal.h"
#include "halvet_mordane/utils/digest.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/text.h"

namespace halvet_mordane::engines {

namespace {

namespace text = utils::text;

// Single characters that separate terms; "::" separates too, a single colon does not.
constexpr std::u32string_view kSeparators = U"_-./\\()[]{},;";

// The first match in list order wins, so a longer ending must stand before a shorter one it ends
// with: "ation" before "ion", "ting" before "ing", "ies" before "es" before "s". Reordering
// changes stems and so the vectors.
constexpr std::array<std::u32string_view, 13> kSuffixes = {
    U"ation", U"ment", U"ness", U"ting", U"ing", U"ies", U"ion", U"ers", U"ed", U"ly", U"er", U"es", U"s"};

std::u32string stem(std::u32string word) {
  // Length is counted in code points, so "uses" stays whole.
  if (word.size() <= 4) return word;
  for (std::u32string_view suffix : kSuffixes) {
    // At least three characters must remain. A suffix that is too long for the word is skipped and
    // shorter ones still get a try: "nation" is too short for "ation" but loses "ion" and becomes
    // "nat". At most one suffix is removed.
    if (word.size() >= suffix.size() + 3 && std::u32string_view(word).ends_with(suffix)) {
      word.resize(word.size() - suffix.size());
      return word;
    }
  }
  return word;
}

// The first 8 bytes of the MD5 digest of `bytes`, read as a little-endian unsigned integer.
std::uint64_t term_hash(std::string_view bytes) {
  const std::array<unsigned char, 16> digest = utils::digest::md5_bytes(bytes);
  std::uint64_t value = 0;
  // Shifting makes the value independent of the host's byte order: digest bytes 01 02 followed by
  // zeros give 0x0201, which is 513.
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  return value;
}

// A text's distinct terms with their counts, in the order of first occurrence.
std::vector<std::pair<std::string_view, int>> count_terms(const std::vector<std::string>& terms) {
  // The views point into `terms`, which must outlive the result. For get, user, get the result is
  // (get, 2), (user, 1).
  std::vector<std::pair<std::string_view, int>> counts;
  std::unordered_map<std::string_view, std::size_t> position;
  for (const std::string& term : terms) {
    auto [it, inserted] = position.try_emplace(term, counts.size());
    if (inserted) {
      counts.emplace_back(term, 1);
    } else {
      ++counts[it->second].second;
    }
  }
  return counts;
}

}  // namespace

TFIDFEmbeddingBackend::TFIDFEmbeddingBackend(int dimension) : _dimension(dimension) {
  // The dimension is both the vector length and the modulus that picks a bucket, so zero or a
  // negative value cannot work.
  if (dimension < 1) {
    throw utils::ValueError("TF-IDF dimension must be at least 1, got: " + std::to_string(dimension));
  }
}

std::string TFIDFEmbeddingBackend::_stem(std::string_view word) {
  return text::from_u32(stem(text::to_u32(word)));
}

std::vector<std::string> TFIDFEmbeddingBackend::_tokenize(std::string_view input) const {
  const std::u32string lowered = text::to_u32(text::lower(input));

  // Only upper-case characters without a lower-case mapping are left to split a camel-case word.
  std::u32string spaced;
  spaced.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (i > 0 && text::is_upper_cp(lowered[i]) && text::is_lower_cp(lowered[i - 1])) spaced += U' ';
    spaced += lowered[i];
  }

  std::u32string separated;
  separated.reserve(spaced.size());
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    // Both colons are consumed and one space is written: "std::map" gives two terms, while
    // "key:value" stays one.
    if (spaced[i] == U':' && i + 1 < spaced.size() && spaced[i + 1] == U':') {
      separated += U' ';
      ++i;
    } else {
      separated += kSeparators.find(spaced[i]) != std::u32string_view::npos ? U' ' : spaced[i];
    }
  }

  std::vector<std::string> terms;
  std::size_t i = 0;
  while (i < separated.size()) {
    while (i < separated.size() && text::is_space_cp(separated[i])) ++i;
    const std::size_t start = i;
    while (i < separated.size() && !text::is_space_cp(separated[i])) ++i;
    // The minimum of two characters applies before stemming and also drops the empty run left by
    // trailing spaces. Repeated terms are kept, because embed() counts them.
    if (i - start >= 2) terms.push_back(text::from_u32(stem(separated.substr(start, i - start))));
  }
  return terms;
}

// Document frequencies come from this call's texts alone, so a text's vector depends on the others
// passed with it. The first loop must finish before any weight is computed.
std::vector<Embedding> TFIDFEmbeddingBackend::embed(const std::vector<std::string>& texts) {
  const double doc_count = static_cast<double>(texts.size());
  std::vector<std::vector<std::string>> term_lists;
  term_lists.reserve(texts.size());
  std::unordered_map<std::string, int> document_frequency;
  for (const std::string& input : texts) {
    term_lists.push_back(_tokenize(input));
    // The set makes a term repeated within one text count as one document.
    const std::unordered_set<std::string_view> distinct(term_lists.back().begin(), term_lists.back().end());
    for (std::string_view term : distinct) ++document_frequency[std::string(term)];
  }

  const auto buckets = static_cast<std::uint64_t>(_dimension);
  std::vector<Embedding> result;
  result.reserve(texts.size());
  for (const auto& terms : term_lists) {
    Embedding vector(static_cast<std::size_t>(_dimension), 0.0);
    // A text without terms still gets a zero vector, so results keep the positions of their texts.
    if (terms.empty()) {
      result.push_back(std::move(vector));
      continue;
    }
    for (const auto& [term, count] : count_terms(terms)) {
      const double tf_score = 1.0 + std::log(static_cast<double>(count));
      const double df = document_frequency.at(std::string(term));
      // With three texts, a term found in one gets ln(4/2) + 1, about 1.69, and a term found in
      // all three gets exactly 1.
      const double idf_score = std::log((doc_count + 1.0) / (df + 1.0)) + 1.0;
      const std::uint64_t bucket = term_hash(term) % buckets;
      // A second hash picks the sign, so terms that share a bucket can partly cancel instead of
      // always adding up.
      const double sign = (term_hash(std::string(term) + "_sign") & 1u) == 0 ? 1.0 : -1.0;
      // Floating-point addition depends on order, which is why count_terms() keeps first
      // occurrence rather than hash-map order.
      vector[bucket] += (sign * tf_score) * idf_score;
    }
    embedding_internal::CompensatedSum squares;
    for (double value : vector) squares.add(value * value);
    const double norm = std::sqrt(squares.result());
    // The norm can be zero even with terms present, when opposite signs cancel in a bucket;
    // dividing then would give NaN.
    if (norm > 0.0) {
      for (double& value : vector) value /= norm;
    }
    result.push_back(std::move(vector));
  }
  return result;
}

}  // namespace halvet_mordane::engines
