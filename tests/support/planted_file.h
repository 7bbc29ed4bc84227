#pragma once

// A file planted at an endpoint path, as another user of the machine could leave one in /tmp: owned
// by another uid where this test may give it away (it runs as root), else a plain file of this user's,
// which no server start removes either. Removed again when the object goes.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvet_mordane::test_support {

class PlantedFile {
 public:
  static constexpr uid_t kOtherUid = 65534;  // nobody

  // `give_away` false keeps the file this user's, whoever runs the test.
  explicit PlantedFile(std::string path, bool give_away = true) : path_(std::move(path)) {
    std::ofstream(path_) << "planted\n";
    if (give_away && ::geteuid() == 0) {
      if (::chown(path_.c_str(), kOtherUid, kOtherUid) != 0) throw std::runtime_error("chown failed");
      cause_ = "the path " + path_ + " is owned by uid " + std::to_string(kOtherUid) +
               ", not by this user (uid " + std::to_string(::geteuid()) + ")";
    } else {
      cause_ = "the path " + path_ + " is a regular file, not a socket";
    }
  }
  ~PlantedFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  PlantedFile(const PlantedFile&) = delete;
  PlantedFile& operator=(const PlantedFile&) = delete;

  const std::string& path() const { return path_; }
  // What the service says is in its way.
  const std::string& cause() const { return cause_; }

 private:
  std::string path_;
  std::string cause_;
};

}  // namespace halvet_mordane::test_support
