// Exact cosine search over every stored vector. The batched path keeps the vectors as one contiguous
// matrix of pre-normalised single-precision rows, so a search is one streaming pass of dot products
// followed by a bounded selection; the plain path computes every cosine in double precision.

#include "halvet_mordane/storage/vector_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "halvet_mordane/utils/compensated_sum.h"
#include "halvet_mordane/utils/errors.h"

namespace halvet_mordane::storage {

namespace {

using utils::CompensatedSum;

constexpr std::size_t kLanes = 8;

// Single-precision dot product. The partial sums live in kLanes independent accumulators, which the
// compiler keeps in vector registers without reassociating any one sum (which it may not do without
// -ffast-math); the lanes and the tail are added in a fixed order, so equal rows score equally.
float dot(const float* a, const float* b, std::size_t n) {
  float lanes[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) lanes[lane] += a[i + lane] * b[i + lane];
  }
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return (((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]))) +
         tail;
}

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kCacheLine = 64;

std::size_t round_up(std::size_t value, std::size_t step) {
  return (value + step - 1) / step * step;
}

// The score by which results are ordered: a NaN (from a query holding NaN or infinities) ranks
// last, so that the order stays a strict weak order.
template <class Score>
Score ranking_key(Score score) {
  return std::isnan(score) ? -std::numeric_limits<Score>::infinity() : score;
}

struct Candidate {
  float score;
  std::size_t row;
};

// Higher score first; equal scores in load order.
bool ranks_before(const Candidate& a, const Candidate& b) {
  const float ka = ranking_key(a.score);
  const float kb = ranking_key(b.score);
  return ka > kb || (ka == kb && a.row < b.row);
}

}  // namespace

EmbeddingIndex::FloatBlock::FloatBlock(std::size_t count) : size_(count) {
  if (count == 0) return;
  const std::size_t bytes = count * sizeof(float);
  const std::size_t alignment = bytes >= kHugePage ? kHugePage : kCacheLine;
  const std::size_t allocated = round_up(bytes, alignment);
  data_ = static_cast<float*>(std::aligned_alloc(alignment, allocated));
  if (data_ == nullptr) throw std::bad_alloc();
  // Only advice: without huge pages the search is slower, not wrong.
  if (alignment == kHugePage) madvise(data_, allocated, MADV_HUGEPAGE);
}

EmbeddingIndex::FloatBlock::FloatBlock(const FloatBlock& other) : FloatBlock(other.size_) {
  std::copy_n(other.data_, size_, data_);
}

EmbeddingIndex::FloatBlock::FloatBlock(FloatBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

EmbeddingIndex::FloatBlock& EmbeddingIndex::FloatBlock::operator=(FloatBlock other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  return *this;
}

EmbeddingIndex::FloatBlock::~FloatBlock() {
  std::free(data_);
}

EmbeddingIndex::EmbeddingIndex(int dimension, VectorMath math) : _dimension(dimension) {
  // The batched kernel is compiled into this library, so probing it cannot fail.
  _has_batched_math = math == VectorMath::automatic;
}

void EmbeddingIndex::load(std::span<const std::pair<std::int64_t, Embedding>> embeddings) {
  std::vector<std::int64_t> ids;
  ids.reserve(embeddings.size());
  for (const auto& [id, vector] : embeddings) ids.push_back(id);

  if (!_has_batched_math) {
    std::size_t total = 0;
    for (const auto& pair : embeddings) total += pair.second.size();
    std::vector<double> values;
    values.reserve(total);
    std::vector<std::size_t> starts;
    starts.reserve(embeddings.size() + 1);
    for (const auto& pair : embeddings) {
      starts.push_back(values.size());
      values.insert(values.end(), pair.second.begin(), pair.second.end());
    }
    starts.push_back(values.size());
    _ids = std::move(ids);
    _vectors = std::move(values);
    vector_starts_ = std::move(starts);
    return;
  }

  // Everything is built aside first, so that a rejected load leaves the previous contents whole.
  const std::size_t width = embeddings.empty() ? 0 : embeddings.front().second.size();
  FloatBlock matrix(embeddings.size() * width);
  for (std::size_t row = 0; row < embeddings.size(); ++row) {
    const Embedding& vector = embeddings[row].second;
    if (vector.size() != width) {
      throw utils::ValueError("vectors of one index must have the same length: vector " +
                              std::to_string(row) + " has " + std::to_string(vector.size()) +
                              " elements, the first has " + std::to_string(width));
    }
    float* out = matrix.data() + row * width;
    for (std::size_t j = 0; j < width; ++j) out[j] = static_cast<float>(vector[j]);
    float norm = std::sqrt(dot(out, out, width));
    if (norm == 0.0f) norm = 1.0f;
    for (std::size_t j = 0; j < width; ++j) out[j] /= norm;
  }
  _ids = std::move(ids);
  _matrix = std::move(matrix);
  matrix_width_ = width;
  has_matrix_ = !_ids.empty();
}

ScoredIds EmbeddingIndex::search(std::span<const double> query_embedding, int top_k) const {
  if (_ids.empty()) return {};
  if (_has_batched_math && has_matrix_) return _search_batched(query_embedding, top_k);
  return _search_plain(query_embedding, top_k);
}

ScoredIds EmbeddingIndex::_search_batched(std::span<const double> query_embedding, int top_k) const {
  std::vector<float> query(query_embedding.begin(), query_embedding.end());
  const float query_norm = std::sqrt(dot(query.data(), query.data(), query.size()));
  if (query_norm == 0.0f) return {};
  if (query.size() != matrix_width_) {
    throw utils::ValueError("query has " + std::to_string(query.size()) +
                            " elements, the stored vectors have " + std::to_string(matrix_width_));
  }
  if (top_k <= 0) return {};
  for (float& value : query) value /= query_norm;

  const std::size_t rows = _ids.size();
  const std::size_t wanted = std::min(rows, static_cast<std::size_t>(top_k));
  // A bounded heap whose top is the weakest of the best candidates so far: one pass over the scores,
  // no sort of the whole set.
  std::vector<Candidate> best;
  best.reserve(wanted);
  // Scores are computed a block of rows at a time, so that the streaming loop stays free of the
  // selection's branches.
  constexpr std::size_t kBlock = 256;
  float scores[kBlock];
  for (std::size_t first = 0; first < rows; first += kBlock) {
    const std::size_t count = std::min(kBlock, rows - first);
    const float* row_data = _matrix.data() + first * matrix_width_;
    for (std::size_t i = 0; i < count; ++i)
      scores[i] = dot(row_data + i * matrix_width_, query.data(), matrix_width_);
    for (std::size_t i = 0; i < count; ++i) {
      const Candidate candidate{scores[i], first + i};
      if (best.size() < wanted) {
        best.push_back(candidate);
        std::push_heap(best.begin(), best.end(), ranks_before);
      } else if (ranks_before(candidate, best.front())) {
        std::pop_heap(best.begin(), best.end(), ranks_before);
        best.back() = candidate;
        std::push_heap(best.begin(), best.end(), ranks_before);
      }
    }
  }
  std::sort_heap(best.begin(), best.end(), ranks_before);

  ScoredIds result;
  result.reserve(best.size());
  for (const Candidate& candidate : best) result.emplace_back(_ids[candidate.row], candidate.score);
  return result;
}

ScoredIds EmbeddingIndex::_search_plain(std::span<const double> query_embedding, int top_k) const {
  CompensatedSum query_squares;
  for (double value : query_embedding) query_squares.add(value * value);
  const double query_norm = std::sqrt(query_squares.result());
  if (query_norm == 0.0 || top_k <= 0) return {};

  ScoredIds scored;
  scored.reserve(_ids.size());
  for (std::size_t i = 0; i < _ids.size(); ++i) {
    const double* vector = _vectors.data() + vector_starts_[i];
    const std::size_t length = vector_starts_[i + 1] - vector_starts_[i];
    CompensatedSum product;
    const std::size_t common = std::min(length, query_embedding.size());
    for (std::size_t j = 0; j < common; ++j) product.add(query_embedding[j] * vector[j]);
    CompensatedSum squares;
    for (std::size_t j = 0; j < length; ++j) squares.add(vector[j] * vector[j]);
    const double vector_norm = std::sqrt(squares.result());
    if (vector_norm == 0.0) continue;
    scored.emplace_back(_ids[i], product.result() / (query_norm * vector_norm));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return ranking_key(a.second) > ranking_key(b.second);
  });
  if (scored.size() > static_cast<std::size_t>(top_k)) scored.resize(static_cast<std::size_t>(top_k));
  return scored;
}

}  // namespace halvet_mordane::storage

namespace halvet_mordane::storage {

void SparseTermIndex::load(std::span<const std::pair<std::int64_t, SparseTerms>> vectors) {
  std::unordered_map<std::uint32_t, std::vector<Posting>> postings;
  std::vector<std::int64_t> ids;
  ids.reserve(vectors.size());
  for (const auto& [id, terms] : vectors) {
    const auto row = static_cast<std::uint32_t>(ids.size());
    ids.push_back(id);
    for (const auto& [term, weight] : terms) postings[term].push_back({row, static_cast<float>(weight)});
  }
  const double rows = static_cast<double>(ids.size());
  std::vector<double> squares(ids.size(), 0.0);
  for (auto& [term, list] : postings) {
    const double idf = std::log((rows + 1.0) / (static_cast<double>(list.size()) + 1.0)) + 1.0;
    for (Posting& posting : list) {
      posting.weight = static_cast<float>(posting.weight * idf);
      squares[posting.row] += static_cast<double>(posting.weight) * posting.weight;
    }
  }
  // Pivoted length normalisation: plain cosine lets a vector of one or two terms (a short name and
  // nothing else) beat every symbol that also describes itself; dividing by a length pulled towards
  // the mean keeps longer vectors in the race without letting them win by length alone.
  double total = 0.0;
  for (double value : squares) total += std::sqrt(value);
  const double pivot = ids.empty() ? 0.0 : total / rows;
  constexpr double slope = 0.5;  // measured best of 0.3, 0.5 and 0.7 by bench/semantic_search.sh
  std::vector<float> norms(ids.size());
  for (std::size_t row = 0; row < ids.size(); ++row) {
    const double length = std::sqrt(squares[row]);
    norms[row] = static_cast<float>(length > 0.0 ? (1.0 - slope) * pivot + slope * length : 0.0);
  }
  ids_ = std::move(ids);
  norms_ = std::move(norms);
  postings_ = std::move(postings);
}

double SparseTermIndex::idf(std::uint32_t term) const {
  const auto found = postings_.find(term);
  const double df = found == postings_.end() ? 0.0 : static_cast<double>(found->second.size());
  return std::log((static_cast<double>(ids_.size()) + 1.0) / (df + 1.0)) + 1.0;
}

ScoredIds SparseTermIndex::search(const SparseTerms& query, int top_k) const {
  if (top_k <= 0 || ids_.empty() || query.empty()) return {};
  std::vector<float> scores(ids_.size(), 0.0f);
  std::vector<std::uint32_t> touched;
  double query_squares = 0.0;
  for (const auto& [term, weight] : query) {
    const double weighted = weight * idf(term);
    query_squares += weighted * weighted;
    const auto found = postings_.find(term);
    if (found == postings_.end()) continue;
    for (const Posting& posting : found->second) {
      if (scores[posting.row] == 0.0f) touched.push_back(posting.row);
      scores[posting.row] += static_cast<float>(weighted) * posting.weight;
    }
  }
  const double query_norm = std::sqrt(query_squares);
  if (!(query_norm > 0.0)) return {};
  std::vector<Candidate> candidates;
  candidates.reserve(touched.size());
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (std::uint32_t row : touched) {
    if (norms_[row] > 0.0f && scores[row] != 0.0f)
      candidates.push_back({static_cast<float>(scores[row] / (norms_[row] * query_norm)), row});
  }
  const std::size_t keep = std::min(candidates.size(), static_cast<std::size_t>(top_k));
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep),
                    candidates.end(), ranks_before);
  ScoredIds result;
  result.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) result.emplace_back(ids_[candidates[i].row], candidates[i].score);
  return result;
}

}  // namespace halvet_mordane::storage
