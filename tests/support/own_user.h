#pragma once

// A user of the test's own, so that a daemon, shim or worker under test never meets a real one's
// sockets, logs or configuration: USER is a name no other test process or object has, and HOME (made),
// XDG_CONFIG_HOME and XDG_STATE_HOME lie in a directory of the object's own. The directory is below
// /tmp, not $TMPDIR, so that the sockets made in it stay within the length a socket path may have.
// What the variables were is put back, and the directory and the daemon lock named after the object's
// identity removed, when the object goes.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "halvet_mordane/transport/socket.h"
#include "support/scoped_env.h"

namespace halvet_mordane::test_support {

class OwnUser {
 public:
  // `prefix` tells whose the name and the directory are when one is left behind.
  explicit OwnUser(const std::string& prefix)
      : name_(prefix + std::to_string(::getpid()) + "x" + std::to_string(counter()++)),
        dir_(std::filesystem::path("/tmp") / name_),
        user_("USER", name_),
        home_("HOME", (dir_ / "home").string()),
        config_("XDG_CONFIG_HOME", (dir_ / "config").string()),
        state_("XDG_STATE_HOME", (dir_ / "state").string()) {
    std::filesystem::create_directories(dir_ / "home");
  }
  ~OwnUser() {
    std::error_code ignored;
    // It lies in /tmp, outside the directory; the daemons of the test are gone by now.
    std::filesystem::remove(transport::get_daemon_lock_path(), ignored);
    std::filesystem::remove(transport::get_daemon_socket_path() + ".lock", ignored);
    std::filesystem::remove_all(dir_, ignored);
  }
  OwnUser(const OwnUser&) = delete;
  OwnUser& operator=(const OwnUser&) = delete;

  const std::string& name() const { return name_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path operator/(const std::string& relative) const { return dir_ / relative; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
  }

  std::string name_;
  std::filesystem::path dir_;
  ScopedEnv user_, home_, config_, state_;
};

}  // namespace halvet_mordane::test_support
