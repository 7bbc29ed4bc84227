#pragma once

// Page files a hostile clone can commit into a page set: links out of the repository and within it, a
// linked directory, a FIFO, a directory, a file past the read cap, and stored paths that leave the page
// set. Each trap plants its file and gives the `rel_path` its page row stores; every one of them must
// read as if the file were missing. The files outside hold kSecret, which must never show up.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvet_mordane/actiondesk/wikipages.h"
#include "support/temp_repo.h"

namespace halvet_mordane::test_support {

inline constexpr const char* kSecret = "SECRET-KEY-MATERIAL";

struct PageTrap {
  std::string page_id;
  // Plants the trap for the page set `wiki_dir` of the repository `root`, with `outside` a directory
  // outside the repository; returns the rel_path to store.
  std::function<std::string(const std::filesystem::path& root, const std::filesystem::path& wiki_dir,
                            const std::filesystem::path& outside)>
      plant;
};

inline std::vector<PageTrap> page_traps() {
  namespace fs = std::filesystem;
  using Path = const fs::path&;
  return {
      {"link-out",
       [](Path, Path wiki_dir, Path outside) {
         write_file(outside / "secret.txt", kSecret);
         fs::create_directories(wiki_dir / "pages");
         fs::create_symlink(outside / "secret.txt", wiki_dir / "pages/link-out.md");
         return std::string("pages/link-out.md");
       }},
      {"link-within",
       [](Path, Path wiki_dir, Path) {
         write_file(wiki_dir / "pages/target.md", std::string("# Target\n") + kSecret);
         fs::create_symlink("target.md", wiki_dir / "pages/link-within.md");
         return std::string("pages/link-within.md");
       }},
      {"linked-directory",
       [](Path, Path wiki_dir, Path outside) {
         write_file(outside / "shared/linked-directory.md", kSecret);
         fs::create_directories(wiki_dir);
         fs::create_symlink(outside / "shared", wiki_dir / "shared");
         return std::string("shared/linked-directory.md");
       }},
      {"fifo",
       [](Path, Path wiki_dir, Path) {
         fs::create_directories(wiki_dir / "pages");
         if (::mkfifo((wiki_dir / "pages/fifo.md").c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
         return std::string("pages/fifo.md");
       }},
      {"directory",
       [](Path, Path wiki_dir, Path) {
         fs::create_directories(wiki_dir / "pages/directory.md");
         return std::string("pages/directory.md");
       }},
      {"over-the-cap",
       [](Path, Path wiki_dir, Path) {
         write_file(wiki_dir / "pages/over-the-cap.md", kSecret);
         fs::resize_file(wiki_dir / "pages/over-the-cap.md", actiondesk::kWikiPageFileCap + 1);
         return std::string("pages/over-the-cap.md");
       }},
      {"climbs-out",
       [](Path root, Path, Path) {
         write_file(root / "climbed.txt", kSecret);
         return std::string("../../../climbed.txt");
       }},
      {"absolute",
       [](Path, Path, Path outside) {
         write_file(outside / "absolute.txt", kSecret);
         return (outside / "absolute.txt").string();
       }},
      {"missing", [](Path, Path, Path) { return std::string("pages/missing.md"); }},
  };
}

}  // namespace halvet_mordane::test_support
