#pragma once

// What the indexer reads of its environment and configuration (construction.cpp): the parse pool's
// size, the progress interval, the delta pass's streaming threshold, the languages indexed without a
// parser's complaints, the extension map and the read cap.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "halvet_mordane/config/config.h"

namespace halvet_mordane::workers {

inline constexpr std::string_view kParseWorkersEnv = "MORDANE_PARSE_WORKERS";
inline constexpr int kMaxParseWorkers = 64;
inline constexpr std::string_view kProgressIntervalEnv = "MORDANE_PROGRESS_INTERVAL";
inline constexpr int kDefaultProgressInterval = 50;
inline constexpr std::string_view kDeltaStreamingThresholdEnv = "MORDANE_DELTA_STREAMING_THRESHOLD";
inline constexpr int kDefaultDeltaStreamingThreshold = 10;
inline constexpr int kMaxDeltaStreamingThreshold = 1000;

// Twice the processors the system reports (4 assumed when it reports none), counted once.
int default_parse_workers();

// Languages indexed without reporting the parser's complaints: the engine has no grammar for them.
inline constexpr std::array<std::string_view, 10> kDefaultNoParserLanguages{
    "config", "env",        "shell", "makefile",      "gosum",
    "gradle", "dockerfile", "gomod", "gitattributes", "gitignore"};

// Extension (with its dot) -> language name, from the language registry's table read in order (a
// later language wins a shared extension), with ".tsx" always "tsx".
std::map<std::string, std::string> _build_extension_map();

// The read cap of a source file, in bytes; a file of exactly this size is still read.
inline constexpr std::uint64_t kMaxReadBytes = 10 * 1024 * 1024;

// What a pass reads of the configuration, replaced as a whole between passes when the indexer
// follows the repository's files: a parser thread keeps the snapshot its file was begun with.
struct IndexerSettings {
  std::optional<config::Config> config;
  std::unordered_set<std::string> no_parser_languages;
};

}  // namespace halvet_mordane::workers
