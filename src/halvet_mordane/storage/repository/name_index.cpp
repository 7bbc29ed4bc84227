// The distinct names of the symbol table, with their symbols, trigrams and folded order.

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <string_view>

#include "halvet_mordane/storage/repository/internal.h"
#include "halvet_mordane/utils/background.h"

namespace halvet_mordane::storage::repository_sql {

namespace {

// Sorting the distinct names is the larger part of the build where most names are distinct: in slices,
// side by side, then merged.
constexpr std::size_t kSortSlices = 4;
constexpr std::size_t kLeastSliced = 50'000;

// The first position of each distinct name, in the order first met, and per position the number of its
// name among them. A tree of many copies of a library holds each name many times: finding the distinct
// ones by their hash costs less than sorting every position by name.
struct DistinctNames {
  std::vector<std::uint32_t> holders;
  std::vector<std::uint32_t> of_position;
};

DistinctNames distinct_names(const SymbolTable& table) {
  const std::size_t count = table.ids.size();
  DistinctNames distinct;
  distinct.of_position.resize(count);
  std::size_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::vector<std::uint32_t> slot_names(slots, kEmpty);  // a number among `holders`
  for (std::uint32_t at = 0; at < count; ++at) {
    const std::string_view name = table.name(at);
    const std::uint64_t key = table.name_keys[at];
    std::uint64_t hash = key ^ (name.size() * 0x9E3779B97F4A7C15ull);
    if (name.size() > 8) hash ^= std::hash<std::string_view>{}(name.substr(8));
    hash *= 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 32;
    for (std::size_t slot = hash & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      const std::uint32_t number = slot_names[slot];
      if (number == kEmpty) {
        slot_names[slot] = static_cast<std::uint32_t>(distinct.holders.size());
        distinct.of_position[at] = slot_names[slot];
        distinct.holders.push_back(at);
        break;
      }
      const std::uint32_t holder = distinct.holders[number];
      if (table.name_keys[holder] == key && table.name(holder) == name) {
        distinct.of_position[at] = number;
        break;
      }
    }
  }
  return distinct;
}

// `positions` (each of another name) in the byte order of their names, as SQLite's BINARY compares them.
void sort_by_name(const SymbolTable& table, std::vector<std::uint32_t>& positions) {
  const auto before = [&](std::uint32_t a, std::uint32_t b) {
    const std::uint64_t key_a = table.name_keys[a];
    const std::uint64_t key_b = table.name_keys[b];
    if (key_a != key_b) return key_a < key_b;
    return table.name(a) < table.name(b);
  };
  const std::size_t slices = positions.size() < kLeastSliced ? 1 : kSortSlices;
  std::vector<std::size_t> bounds(slices + 1);
  for (std::size_t i = 0; i <= slices; ++i) bounds[i] = positions.size() * i / slices;
  utils::parallel_map(slices, slices, [&](std::size_t i) {
    std::sort(positions.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
              positions.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]), before);
  });
  for (std::size_t width = 1; width < slices; width *= 2) {
    for (std::size_t i = 0; i + width < slices; i += 2 * width) {
      const auto at = [&](std::size_t bound) {
        return positions.begin() + static_cast<std::ptrdiff_t>(bounds[std::min(bound, slices)]);
      };
      std::inplace_merge(at(i), at(i + width), at(i + 2 * width), before);
    }
  }
}

// The positions in the order of their names, bytes compared as SQLite's BINARY does, equal names in
// ascending position.
std::vector<std::uint32_t> positions_by_name(const SymbolTable& table) {
  DistinctNames distinct = distinct_names(table);
  std::vector<std::uint32_t> sorted = distinct.holders;
  sort_by_name(table, sorted);
  // Where each name's positions begin, in the sorted order of the names; placed in ascending position.
  std::vector<std::uint32_t> begins(distinct.holders.size() + 1, 0);
  std::vector<std::uint32_t> place_of(distinct.holders.size());
  for (std::uint32_t place = 0; place < sorted.size(); ++place)
    place_of[distinct.of_position[sorted[place]]] = place;
  for (const std::uint32_t number : distinct.of_position) ++begins[place_of[number] + 1];
  for (std::size_t place = 1; place < begins.size(); ++place) begins[place] += begins[place - 1];
  std::vector<std::uint32_t> order(distinct.of_position.size());
  for (std::uint32_t at = 0; at < order.size(); ++at)
    order[begins[place_of[distinct.of_position[at]]]++] = at;
  return order;
}

// Numbers the distinct names in byte order: the holder of each, each position's number, and the folded
// text of each name.
void number_names(const SymbolTable& table, NameIndex& index, std::vector<std::uint32_t>& name_of) {
  const std::vector<std::uint32_t> order = positions_by_name(table);
  name_of.resize(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint32_t at = order[i];
    if (i == 0 || table.name_keys[at] != table.name_keys[order[i - 1]] ||
        table.name(at) != table.name(order[i - 1])) {
      index.holder.push_back(at);  // the first of its run: the lowest position
      index.ascii.push_back(table.ascii[at] ? 1 : 0);
      index.folded_starts.push_back(static_cast<std::uint32_t>(index.folded.size()));
      index.folded.append(table.folded_name(at));
      index.folded += '\0';
    }
    name_of[at] = static_cast<std::uint32_t>(index.holder.size() - 1);
  }
  index.folded_starts.push_back(static_cast<std::uint32_t>(index.folded.size()));
}

// The flag group of a position: its flag score in tens.
std::size_t flag_group(const SymbolTable& table, std::size_t at) {
  return std::min<std::size_t>(table.flag_scores[at] / 10, NameIndex::kFlagGroups - 1);
}

// The members of each name, ordered by flag group, the higher first, each group in ascending position.
void group_members(const SymbolTable& table, const std::vector<std::uint32_t>& name_of, NameIndex& index) {
  constexpr std::size_t kGroups = NameIndex::kFlagGroups;
  std::vector<std::uint32_t> begins(index.size() * kGroups + 1, 0);
  auto slot = [&](std::size_t at) { return name_of[at] * kGroups + (kGroups - 1 - flag_group(table, at)); };
  for (std::size_t at = 0; at < name_of.size(); ++at) ++begins[slot(at) + 1];
  for (std::size_t i = 1; i < begins.size(); ++i) begins[i] += begins[i - 1];
  index.name_begins.resize(index.size() + 1);
  for (std::size_t name = 0; name <= index.size(); ++name) index.name_begins[name] = begins[name * kGroups];
  // Placed in ascending position, so each group stays ascending.
  index.members.resize(name_of.size());
  for (std::size_t at = 0; at < name_of.size(); ++at)
    index.members[begins[slot(at)]++] = static_cast<std::uint32_t>(at);
  index.best_flags.resize(index.size());
  for (std::uint32_t name = 0; name < index.size(); ++name)
    index.best_flags[name] = table.flag_scores[index.members_of(name).front()];
}

void count_kinds(const SymbolTable& table, NameIndex& index) {
  index.kind_begins.reserve(index.size() + 1);
  std::vector<NameIndex::KindCount> counts;
  for (std::uint32_t name = 0; name < index.size(); ++name) {
    index.kind_begins.push_back(static_cast<std::uint32_t>(index.kind_counts.size()));
    counts.clear();
    for (std::uint32_t at : index.members_of(name)) {
      auto found = std::find_if(counts.begin(), counts.end(), [&](const NameIndex::KindCount& count) {
        return count.kind == table.kinds[at];
      });
      if (found == counts.end()) found = counts.insert(counts.end(), {table.kinds[at], 0, 0});
      ++found->all;
      if (table.in_source[at]) ++found->in_source;
    }
    index.kind_counts.insert(index.kind_counts.end(), counts.begin(), counts.end());
  }
  index.kind_begins.push_back(static_cast<std::uint32_t>(index.kind_counts.size()));
}

// The first eight bytes of a text as a big-endian number, zeros after a shorter text.
std::uint64_t text_key(std::string_view text) {
  std::uint64_t key = 0;
  for (std::size_t at = 0; at < 8; ++at)
    key = key << 8 | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
  return key;
}

void sort_folded(NameIndex& index) {
  std::vector<std::uint64_t> keys(index.size());
  for (std::uint32_t name = 0; name < index.size(); ++name) keys[name] = text_key(index.folded_text(name));
  index.by_folded.resize(index.size());
  std::iota(index.by_folded.begin(), index.by_folded.end(), 0u);
  std::sort(index.by_folded.begin(), index.by_folded.end(), [&](std::uint32_t a, std::uint32_t b) {
    return keys[a] != keys[b] ? keys[a] < keys[b] : index.folded_text(a) < index.folded_text(b);
  });
}

// Gives each trigram that occurs a number of its own, in the order first met. Two bytes pick a block
// of 256 numbers, the third a number within it: a few thousand blocks at most for names.
class TrigramNumbers {
 public:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The trigram's number; `added` when it had none yet.
  std::uint32_t number(std::uint32_t key, bool& added) {
    std::uint32_t& block = blocks_[key >> 8];
    if (block == kNone) {
      block = static_cast<std::uint32_t>(numbers_.size() / 256);
      numbers_.resize(numbers_.size() + 256, kNone);
    }
    std::uint32_t& number = numbers_[block * 256 + (key & 0xFF)];
    added = number == kNone;
    if (added) {
      number = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(key);
    }
    return number;
  }
  std::uint32_t find(std::uint32_t key) const {
    const std::uint32_t block = blocks_[key >> 8];
    return block == kNone ? kNone : numbers_[block * 256 + (key & 0xFF)];
  }
  const std::vector<std::uint32_t>& keys() const { return keys_; }

 private:
  std::vector<std::uint32_t> blocks_ = std::vector<std::uint32_t>(1u << 16, kNone);
  std::vector<std::uint32_t> numbers_;
  std::vector<std::uint32_t> keys_;  // by number
};

void append_varint(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
  while (value >= 0x80) {
    bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<std::uint8_t>(value));
}

// The postings of the trigrams of one range of names: per trigram, its first and last name, how many
// names, and the gaps after the first.
struct TrigramPart {
  struct List {
    std::uint32_t first;
    std::uint32_t last;
    std::uint32_t count = 0;
    std::vector<std::uint8_t> gaps;
  };
  TrigramNumbers numbers;
  std::vector<List> lists;  // by number
};

TrigramPart trigrams_of(const NameIndex& index, std::uint32_t begin, std::uint32_t end) {
  TrigramPart part;
  for (std::uint32_t name = begin; name < end; ++name) {
    const std::string_view text = index.folded_text(name);
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
      bool added = false;
      const std::uint32_t number = part.numbers.number(
          NameIndex::trigram(static_cast<unsigned char>(text[i]), static_cast<unsigned char>(text[i + 1]),
                             static_cast<unsigned char>(text[i + 2])),
          added);
      if (added) {
        part.lists.push_back({name, name, 1, {}});
        continue;
      }
      TrigramPart::List& list = part.lists[number];
      if (list.last == name) continue;  // met already in this name
      append_varint(list.gaps, name - list.last);
      list.last = name;
      ++list.count;
    }
  }
  return part;
}

// The parts of consecutive ranges of names joined, trigram by trigram in ascending key.
void join_trigrams(const std::vector<TrigramPart>& parts, NameIndex& index) {
  std::vector<std::uint32_t>& keys = index.trigram_keys;
  std::size_t bytes = 0;
  for (const TrigramPart& part : parts) {
    keys.insert(keys.end(), part.numbers.keys().begin(), part.numbers.keys().end());
    for (const TrigramPart::List& list : part.lists) bytes += list.gaps.size() + 5;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  index.trigram_bytes.reserve(bytes);
  for (std::uint32_t key : keys) {
    index.trigram_begins.push_back(index.trigram_bytes.size());
    std::uint32_t count = 0;
    std::uint32_t last = 0;
    for (const TrigramPart& part : parts) {
      const std::uint32_t number = part.numbers.find(key);
      if (number == TrigramNumbers::kNone) continue;
      const TrigramPart::List& list = part.lists[number];
      append_varint(index.trigram_bytes, list.first - last);
      index.trigram_bytes.insert(index.trigram_bytes.end(), list.gaps.begin(), list.gaps.end());
      count += list.count;
      last = list.last;
    }
    index.trigram_counts.push_back(count);
  }
  index.trigram_begins.push_back(index.trigram_bytes.size());
  index.trigram_bytes.shrink_to_fit();
}

template <class T>
std::size_t bytes_of(const std::vector<T>& values) {
  return values.capacity() * sizeof(T);
}

}  // namespace

// The parts of the build after the names are numbered, side by side: the trigrams of ranges of names,
// the folded order, the members and their kinds.
constexpr std::size_t kTrigramRanges = 4;
constexpr std::size_t kBuildThreads = 4;

NameIndex build_name_index(const SymbolTable& table) {
  NameIndex index;
  std::vector<std::uint32_t> name_of;
  number_names(table, index, name_of);
  const std::size_t ranges = index.size() < kLeastSliced ? 1 : kTrigramRanges;
  std::vector<TrigramPart> parts(ranges);
  // The longest part first, so that the others share the threads beside it.
  utils::parallel_map(ranges + 2, kBuildThreads, [&](std::size_t task) {
    if (task == 0) {
      sort_folded(index);
    } else if (task == 1) {
      group_members(table, name_of, index);
      count_kinds(table, index);
    } else {
      const std::size_t range = task - 2;
      const auto begin = static_cast<std::uint32_t>(index.size() * range / ranges);
      const auto end = static_cast<std::uint32_t>(index.size() * (range + 1) / ranges);
      parts[range] = trigrams_of(index, begin, end);
    }
  });
  join_trigrams(parts, index);
  // The index lives as long as the table: none of it is held twice over for growth.
  index.folded.shrink_to_fit();
  index.folded_starts.shrink_to_fit();
  index.holder.shrink_to_fit();
  index.ascii.shrink_to_fit();
  index.kind_counts.shrink_to_fit();
  return index;
}

std::optional<std::size_t> NameIndex::trigram_place(std::uint32_t key) const {
  const auto found = std::lower_bound(trigram_keys.begin(), trigram_keys.end(), key);
  if (found == trigram_keys.end() || *found != key) return std::nullopt;
  return static_cast<std::size_t>(found - trigram_keys.begin());
}

std::size_t NameIndex::with_trigram_count(std::uint32_t key) const {
  const std::optional<std::size_t> place = trigram_place(key);
  return place ? trigram_counts[*place] : 0;
}

std::vector<std::uint32_t> NameIndex::with_trigram(std::uint32_t key) const {
  std::vector<std::uint32_t> names;
  const std::optional<std::size_t> place = trigram_place(key);
  if (!place) return names;
  names.reserve(trigram_counts[*place]);
  std::uint32_t name = 0;
  std::uint32_t gap = 0;
  int shift = 0;
  for (std::size_t at = trigram_begins[*place]; at < trigram_begins[*place + 1]; ++at) {
    gap |= static_cast<std::uint32_t>(trigram_bytes[at] & 0x7F) << shift;
    if ((trigram_bytes[at] & 0x80) != 0) {
      shift += 7;
      continue;
    }
    name += gap;
    names.push_back(name);
    gap = 0;
    shift = 0;
  }
  return names;
}

std::span<const std::uint32_t> NameIndex::starting_with(std::string_view prefix) const {
  auto text_of = [&](std::uint32_t name) {
    const std::string_view text = folded_text(name);
    return text.substr(0, std::min(text.size(), prefix.size()));
  };
  const auto first =
      std::lower_bound(by_folded.begin(), by_folded.end(), prefix,
                       [&](std::uint32_t name, std::string_view p) { return text_of(name) < p; });
  const auto last =
      std::upper_bound(first, by_folded.end(), prefix,
                       [&](std::string_view p, std::uint32_t name) { return p < text_of(name); });
  return std::span(by_folded).subspan(static_cast<std::size_t>(first - by_folded.begin()),
                                      static_cast<std::size_t>(last - first));
}

std::size_t NameIndex::memory_bytes() const {
  return folded.capacity() + bytes_of(folded_starts) + bytes_of(holder) + bytes_of(ascii) +
         bytes_of(best_flags) + bytes_of(members) + bytes_of(name_begins) + bytes_of(kind_begins) +
         bytes_of(kind_counts) + bytes_of(by_folded) + bytes_of(trigram_keys) + bytes_of(trigram_counts) +
         bytes_of(trigram_begins) + bytes_of(trigram_bytes);
}

std::span<const std::uint32_t> NameIndex::members_of(const SymbolTable& table, std::uint32_t name,
                                                     std::size_t group) const {
  const std::span<const std::uint32_t> all = members_of(name);
  // Higher groups first: those above `group`, then it.
  const auto first = std::partition_point(all.begin(), all.end(),
                                          [&](std::uint32_t at) { return flag_group(table, at) > group; });
  const auto last = std::partition_point(first, all.end(),
                                         [&](std::uint32_t at) { return flag_group(table, at) == group; });
  return all.subspan(static_cast<std::size_t>(first - all.begin()), static_cast<std::size_t>(last - first));
}

const NameIndex& SymbolTable::name_index() const {
  std::call_once(names_indexed_, [this] {
    name_index_ = std::make_unique<const NameIndex>(build_name_index(*this));
    // The build's threads sorted and gathered in arenas of their own; what they freed would stay
    // resident until another build reused it.
    ::malloc_trim(0);
  });
  return *name_index_;
}

}  // namespace halvet_mordane::storage::repository_sql
