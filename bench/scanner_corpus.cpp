// Not a benchmark: the findings of a default secret scanner over a corpus of real source files, for
// judging false positives of its expressions by hand. Runs `scan` (entropy pass off) over every *.py
// file under the given directories (default: every /usr/lib/python3* directory) and prints the number
// of files, the matches per type of the thirteen table rows and of the extended rows, the matches of
// each extended row, and a sample of extended-row matches with file:line and the line they are on.
//
//   build/bench/scanner_corpus [--sample N] [--ext .py,.yaml] [DIR ...]
//
// --sample N prints N extended-row matches (default 60, spread over the corpus; 0 for none, -1 for
// all). --ext picks the file name endings scanned (default .py).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvet_mordane/security/scanner.h"

namespace fs = std::filesystem;
namespace security = halvet_mordane::security;

namespace {

struct Finding {
  std::string file;
  std::int64_t line;
  std::size_t row;  // index into extended_secret_patterns
  security::SecretType type;
  std::string match;
  std::string text;  // the line, shortened
};

std::vector<std::string> split(std::string_view list) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.emplace_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

bool wanted(const fs::path& path, const std::vector<std::string>& endings) {
  const std::string name = path.filename().string();
  return std::any_of(endings.begin(), endings.end(), [&](const std::string& ending) {
    return name.size() >= ending.size() &&
           name.compare(name.size() - ending.size(), ending.size(), ending) == 0;
  });
}

// The line of `content` that holds byte `offset`, at most 200 bytes around the match.
std::string line_text(const std::string& content, std::size_t offset, std::size_t length) {
  const std::size_t begin = content.rfind('\n', offset == 0 ? 0 : offset - 1);
  const std::size_t from = begin == std::string::npos || offset == 0 ? 0 : begin + 1;
  const std::size_t end = std::min(content.find('\n', offset), content.size());
  std::string line = content.substr(from, end - from);
  const std::size_t at = offset - from;
  std::string marked =
      line.substr(0, at) + "\xc2\xab" + line.substr(at, length) + "\xc2\xbb" + line.substr(at + length);
  if (marked.size() > 200) {
    const std::size_t start = at > 80 ? at - 80 : 0;
    marked = "..." + marked.substr(start, 200) + "...";
  }
  std::replace(marked.begin(), marked.end(), '\t', ' ');
  return marked;
}

}  // namespace

int main(int argc, char** argv) {
  long sample = 60;
  std::vector<std::string> endings = {".py"};
  std::vector<fs::path> roots;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    if (arg == "--sample" && k + 1 < argc) {
      sample = std::strtol(argv[++k], nullptr, 10);
    } else if (arg == "--ext" && k + 1 < argc) {
      endings = split(argv[++k]);
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: scanner_corpus [--sample N] [--ext .py,.yaml] [DIR ...]\n";
      return 0;
    } else {
      roots.emplace_back(arg);
    }
  }
  if (roots.empty()) {
    for (const fs::directory_entry& entry : fs::directory_iterator("/usr/lib")) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("python3", 0) == 0 && entry.is_directory() && !entry.is_symlink())
        roots.push_back(entry.path());
    }
    std::sort(roots.begin(), roots.end());
  }

  const auto& table = security::SECRET_PATTERNS();
  const auto& extended = security::extended_secret_patterns();
  security::SecretScanner table_scanner(false);
  table_scanner.patterns = table;
  std::vector<security::SecretScanner> row_scanners;
  for (const security::SecretPattern& row : extended) {
    security::SecretScanner one(false);
    one.patterns = {row};
    row_scanners.push_back(std::move(one));
  }
  const security::SecretScanner full(false);

  std::vector<fs::path> files;
  for (const fs::path& root : roots) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error), end;
         it != end; it.increment(error)) {
      if (error) break;
      if (it->is_regular_file() && !it->is_symlink() && wanted(it->path(), endings))
        files.push_back(it->path());
    }
  }
  std::sort(files.begin(), files.end());

  std::map<std::string, long> table_by_type;
  std::map<std::string, long> extended_by_type;
  std::vector<long> by_row(extended.size(), 0);
  std::vector<Finding> findings;
  std::size_t bytes = 0;
  long unreadable = 0;
  double full_seconds = 0.0;
  for (const fs::path& file : files) {
    std::string content;
    try {
      content = full._read_file_no_follow(file.string());
    } catch (const std::exception&) {
      ++unreadable;
      continue;
    }
    bytes += content.size();
    const auto started = std::chrono::steady_clock::now();
    const std::size_t total = full.scan(content).size();
    full_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The spans the default scanner reports, attributed as its scan does: the table rows first,
    // then each extended row in order, a span reported once.
    std::set<std::pair<std::int64_t, std::int64_t>> seen;
    for (const security::SecretMatch& m : table_scanner.scan(content)) {
      if (seen.insert({m.start, m.end}).second)
        ++table_by_type[std::string(security::to_string(m.secret_type))];
    }
    std::size_t counted = seen.size();
    for (std::size_t row = 0; row < extended.size(); ++row) {
      for (const security::SecretMatch& m : row_scanners[row].scan(content)) {
        if (!seen.insert({m.start, m.end}).second) continue;
        ++counted;
        ++by_row[row];
        ++extended_by_type[std::string(security::to_string(m.secret_type))];
        // Code-point offset to byte offset, for the line text.
        std::size_t byte = 0;
        for (std::int64_t cp = 0; byte < content.size() && cp < m.start; ++byte) {
          if ((static_cast<unsigned char>(content[byte]) & 0xC0) != 0x80) ++cp;
        }
        while (byte < content.size() && (static_cast<unsigned char>(content[byte]) & 0xC0) == 0x80) ++byte;
        findings.push_back({file.string(), m.line.value_or(0), row, m.secret_type, m.match,
                            line_text(content, byte, m.match.size())});
      }
    }
    if (counted != total) {
      std::cerr << "attribution mismatch in " << file << ": " << counted << " vs " << total << "\n";
      return 1;
    }
  }

  long table_total = 0;
  long extended_total = 0;
  for (const auto& [type, count] : table_by_type) table_total += count;
  for (const auto& [type, count] : extended_by_type) extended_total += count;
  std::cout << "roots:";
  for (const fs::path& root : roots) std::cout << " " << root.string();
  std::cout << "\nfiles scanned: " << files.size() - unreadable << " (" << unreadable << " unreadable), "
            << bytes / 1024 << " KiB; default scan (entropy off) " << static_cast<long>(full_seconds * 1000)
            << " ms in all\n";
  std::cout << "\ntable rows (13): " << table_total << " matches\n";
  for (const auto& [type, count] : table_by_type) std::cout << "  " << type << ": " << count << "\n";
  std::cout << "\nextended rows (" << extended.size() << "): " << extended_total << " matches\n";
  for (const auto& [type, count] : extended_by_type) std::cout << "  " << type << ": " << count << "\n";
  std::cout << "\nper extended row:\n";
  for (std::size_t row = 0; row < extended.size(); ++row) {
    std::string pattern = extended[row].second.pattern();
    if (pattern.size() > 90) pattern = pattern.substr(0, 87) + "...";
    std::printf("  %2zu %-17s %5ld  %s\n", row, std::string(security::to_string(extended[row].first)).c_str(),
                by_row[row], pattern.c_str());
  }
  if (sample != 0 && !findings.empty()) {
    const std::size_t shown = sample < 0 ? findings.size() : std::min<std::size_t>(sample, findings.size());
    std::cout << "\nextended-row matches (" << shown << " of " << findings.size() << "):\n";
    for (std::size_t k = 0; k < shown; ++k) {
      const Finding& f = findings[k * findings.size() / shown];
      std::cout << f.file << ":" << f.line << ": row " << f.row << " " << security::to_string(f.type) << ": "
                << f.text << "\n";
    }
  }
  return 0;
}
