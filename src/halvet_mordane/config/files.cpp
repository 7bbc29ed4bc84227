// The two configuration files: where they are, which one a process reads, how a new one is seeded
// and how a configuration is written back.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "halvet_mordane/config/internal.h"
#include "halvet_mordane/utils/atomic_file.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"

namespace fs = std::filesystem;

namespace halvet_mordane::config {

using detail::json;

namespace {

fs::path user_home() {
  if (const char* home = std::getenv("HOME")) return *home ? fs::path(home) : fs::path("/");
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return fs::path(found->pw_dir);
  }
  throw utils::OSError(ENOENT, "Could not determine home directory");
}

// Something exists at the path (a link is followed). When that cannot be told, the path is taken
// as existing so that opening it reports the actual failure.
bool path_exists(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
}

void ensure_parent_dir(const fs::path& file) {
  const fs::path dir = file.parent_path();
  if (dir.empty()) return;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) throw utils::OSError(error.value(), "Cannot create directory", dir.string());
}

// A configuration file's text: a regular file only (a FIFO would hang the read, a device never end) and
// capped. The repository's file is opened through the confined reader, so that a committed link on
// its way can lead nowhere; the user's own file may be a link of theirs (dotfile managers make them).
std::string read_text(const fs::path& path, const std::optional<fs::path>& confine_to = std::nullopt) {
  if (confine_to)
    return utils::safe_open::read_beneath(*confine_to, path, utils::safe_open::kSmallTextFileCap);
  return utils::safe_open::read_regular_file(path.string(), utils::safe_open::kSmallTextFileCap);
}

void write_all(int fd, std::string_view text, const fs::path& path) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("write", path.string());
    }
    text.remove_prefix(static_cast<std::size_t>(put));
  }
}

// A plain in-place write: created with the default permissions, or truncated keeping its own. A link
// in the file's place is not written through: `exclusive` creates a new file or fails.
void write_text_in_place(const fs::path& path, std::string_view text, bool exclusive = false) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : O_TRUNC);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) throw utils::OSError::from_errno("open", path.string());
  try {
    write_all(fd, text, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw utils::OSError::from_errno("close", path.string());
}

// An empty document, or one whose top level is null, false, zero or an empty text, list or mapping.
bool counts_as_empty(const json& document) {
  switch (document.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !document.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return document.get<double>() == 0.0;
    case json::value_t::string:
      return document.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return document.empty();
    default:
      return false;
  }
}

void warn_load_failure(const fs::path& path) {
  detail::log_warning("Failed to load config file " + path.string() + "; falling back to defaults",
                      std::current_exception());
}

Config load_repo_file(const fs::path& repo_root) {
  const fs::path repo_path = get_default_config_path(repo_root);
  detail::FileLoad loaded = detail::read_config_file(repo_path, repo_root);
  detail::keep_user_only_keys(loaded.config, repo_path);
  return detail::apply_env_overrides(loaded.config);
}

}  // namespace

namespace detail {

FileLoad read_config_file(const std::optional<fs::path>& config_path,
                          const std::optional<fs::path>& repo_root) {
  FileLoad loaded;
  if (!config_path || !path_exists(*config_path)) return loaded;
  loaded.existed = true;
  const fs::path& path = *config_path;
  json document;
  try {
    const std::string text = read_text(path, repo_root);
    if (!utils::text::is_valid_utf8(text)) throw YamlError("the file is not valid UTF-8 text");
    document = parse_yaml(text);
  } catch (const utils::OSError& error) {
    warn_load_failure(path);
    loaded.failure = error.what();
    return loaded;
  } catch (const utils::ValueError& error) {
    // A syntax error, or a file that is not regular, too large, or on a way out of the repository.
    warn_load_failure(path);
    loaded.failure = error.what();
    return loaded;
  }
  if (counts_as_empty(document)) document = json::object();
  // A document that parses but cannot be a configuration is not hidden behind the defaults; the
  // error names the file so that the user can find it.
  try {
    loaded.config = Config::from_dict(document);
  } catch (const utils::TypeError& error) {
    throw utils::TypeError("Invalid config file " + path.string() + ": " + error.what());
  } catch (const utils::ValueError& error) {
    throw utils::ValueError("Invalid config file " + path.string() + ": " + error.what());
  }
  return loaded;
}

void seed_repo_config(const fs::path& repo_path) {
  if (path_exists(repo_path)) return;
  ensure_parent_dir(repo_path);
  const fs::path global_path = get_global_config_path();
  const std::string seed = path_exists(global_path) ? utils::text::universal_newlines(read_text(global_path))
                                                    : std::string(DEFAULT_CONFIG_YAML);
  // A dangling committed link in its place must not create a file where it points.
  write_text_in_place(repo_path, seed, /*exclusive=*/true);
}

void keep_user_only_keys(Config& config, const fs::path& repo_path) {
  const fs::path global_path = get_global_config_path();
  std::error_code error;
  if (fs::equivalent(global_path, repo_path, error)) return;
  Config trusted;
  try {
    trusted = read_config_file(global_path).config;
  } catch (const std::invalid_argument& failure) {
    log_warning(std::string("Using defaults for endpoints, source consent and decision budgets: ") +
                failure.what());
  }
  for (const auto& [section, key] : kUserOnlyKeys) {
    const json& wanted = trusted.section(section).get(key);
    Section& target = config.section(section);
    const json& given = target.get(key);
    if (given == wanted) continue;
    // A repository file that lacks the key (or repeats the built-in value) asks for nothing.
    if (given != field_default(section, key)) {
      log_warning("Ignoring " + std::string(section) + "." + std::string(key) + " from repository config " +
                  repo_path.string() +
                  ": endpoints, the consent to send source and the decision budgets come only from the "
                  "user-wide config " +
                  global_path.string() + " or the environment");
    }
    target.set(key, wanted);
  }
}

}  // namespace detail

fs::path get_default_config_path(const fs::path& repo_root) {
  return repo_root / "memory" / "codebase-index" / "config.yaml";
}

fs::path get_global_config_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const fs::path home = (xdg != nullptr && *xdg != '\0') ? fs::path(xdg) : user_home() / ".config";
  return home / "halvet-mordane" / "config.yaml";
}

Config load_config(const std::optional<fs::path>& config_path) {
  detail::FileLoad loaded = detail::read_config_file(config_path);
  return detail::apply_env_overrides(loaded.config);
}

void save_config(const Config& config, const fs::path& config_path) {
  const std::string text = detail::dump_yaml(config.to_dict());
  ensure_parent_dir(config_path);
  write_text_in_place(config_path, text);
}

void save_config_atomic(const Config& config, const fs::path& config_path) {
  const std::string text = detail::dump_yaml(config.to_dict());
  ensure_parent_dir(config_path);
  // Owner-only whatever the umask: the file may sit beside credentials-adjacent settings.
  utils::write_file_atomically(config_path, text, {.mode = 0600});
}

Config load_global_config() {
  return load_config(get_global_config_path());
}

void save_global_config(const Config& config) {
  save_config(config, get_global_config_path());
}

fs::path create_global_config_if_missing() {
  const fs::path path = get_global_config_path();
  if (!path_exists(path)) {
    ensure_parent_dir(path);
    write_text_in_place(path, DEFAULT_CONFIG_YAML);
  }
  return path;
}

Config load_effective_config(const fs::path& repo_root, EffectiveConfigOptions options) {
  const fs::path repo_path = get_default_config_path(repo_root);
  if (path_exists(repo_path)) return load_repo_file(repo_root);
  if (options.create_if_missing) {
    utils::safe_open::verify_no_symlinks_below(repo_root, repo_path.parent_path());
    detail::seed_repo_config(repo_path);
    return load_repo_file(repo_root);
  }
  const fs::path global_path = get_global_config_path();
  if (path_exists(global_path)) return load_config(global_path);
  return load_config(repo_path);
}

Config create_default_config(const fs::path& config_path) {
  Config config;
  save_config(config, config_path);
  return config;
}

}  // namespace halvet_mordane::config
