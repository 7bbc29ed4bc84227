// Writing the skills into their planned directories, stamped with the running version, and reading
// the stamps of installed copies.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "halvet_mordane/models/exceptions.h"
#include "halvet_mordane/setup/safewrite.h"
#include "halvet_mordane/setup/skill.h"
#include "halvet_mordane/utils/errors.h"
#include "halvet_mordane/utils/regex.h"
#include "halvet_mordane/utils/safe_open.h"
#include "halvet_mordane/utils/text.h"
#include "halvet_mordane/utils/userhome.h"

namespace halvet_mordane::setup {

namespace fs = std::filesystem;
using utils::safe_open::OpenedFile;

namespace {

// The stamp is looked for in this many characters; at four bytes a character at most, a prefix of
// kStampBytes holds them all, so a huge file costs no more than a small one.
constexpr std::size_t kStampChars = 2000;
constexpr std::size_t kStampBytes = 4 * kStampChars;

// A file of the user's own: links are followed, but a FIFO or device is never waited on.
OpenedFile open_users_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw utils::OSError::from_errno("open", path.string());
  OpenedFile opened{utils::safe_open::FileDescriptor(fd)};
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw utils::OSError::from_errno("stat", path.string());
  if (!S_ISREG(status.st_mode)) throw utils::ValueError("Not a regular file: " + path.string());
  return opened;
}

std::string read_prefix(const OpenedFile& opened, std::size_t limit, const fs::path& path) {
  std::string bytes(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t got = ::read(opened.fd.get(), bytes.data() + have, limit - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw utils::OSError::from_errno("read", path.string());
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  bytes.resize(have);
  return bytes;
}

// A link on the way is a refusal, which the caller must see; anything else that keeps the file from
// being read means there is no stamp to honour.
std::optional<OpenedFile> open_skill_file(const fs::path& path, const std::optional<fs::path>& confine_to) {
  try {
    if (!confine_to) return open_users_file(path);
    const utils::safe_open::ConfinedRoot root(*confine_to);
    const std::optional<std::string> relative = root.relative_of(path);
    if (!relative) throw utils::ValueError("Path escapes " + confine_to->string() + ": " + path.string());
    return root.open_regular(*relative);
  } catch (const models::SymlinkError& refused) {
    throw utils::ValueError(refused.what());
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const utils::ValueError& error) {
    if (std::string_view(error.what()).starts_with("Not a regular file: ")) return std::nullopt;
    throw;
  }
}

}  // namespace

fs::path _scope_base(std::string_view scope, const std::optional<fs::path>& project_root) {
  if (scope == "user") return utils::home_directory();
  if (scope == "project") return project_root ? *project_root : fs::current_path();
  throw std::invalid_argument("unknown skill scope: '" + std::string(scope) + "' (use 'user' or 'project')");
}

fs::path skill_target_path(std::string_view scope, const std::optional<fs::path>& project_root,
                           std::string_view skill_name, std::string_view skills_dir) {
  return _scope_base(scope, project_root) / skills_dir / skill_name / "SKILL.md";
}

std::optional<std::string> _installed_version(const fs::path& path,
                                              const std::optional<fs::path>& confine_to) {
  const std::optional<OpenedFile> opened = open_skill_file(path, confine_to);
  if (!opened) return std::nullopt;
  std::string prefix;
  try {
    prefix = read_prefix(*opened, kStampBytes, path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  // Stray bytes read as U+FFFD: a damaged file has no stamp rather than stopping the whole install.
  const std::string text = utils::text::cp_cut(utils::text::decode_utf8_replace(prefix), kStampChars);
  const std::optional<utils::regex::Match> stamp = _VERSION_RE().search(text);
  if (!stamp) return std::nullopt;
  return std::string(stamp->group(1));
}

std::vector<unsigned long long> _version_tuple(std::string_view v) {
  std::vector<unsigned long long> key;
  while (true) {
    const std::size_t dot = v.find('.');
    const std::string_view piece = v.substr(0, dot);
    unsigned long long value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      const unsigned digit = static_cast<unsigned>(c - '0');
      // A run of digits too long for the type compares as the largest value, above every real one.
      value = value > (ULLONG_MAX - digit) / 10 ? ULLONG_MAX : value * 10 + digit;
    }
    key.push_back(value);
    if (dot == std::string_view::npos) return key;
    v.remove_prefix(dot + 1);
  }
}

SkillResult install_skill(std::string_view scope, const std::optional<fs::path>& project_root,
                          const InstallOptions& options) {
  const fs::path path = skill_target_path(scope, project_root, options.skill_name, options.skills_dir);
  const fs::path base = _scope_base(scope, project_root);
  // A project is anyone's content: a link committed on the way to the file must not redirect the
  // write (or the read) to a file of the user's. The home directory's links are the user's own.
  const bool confine = scope == "project";
  auto result = [&](bool success, std::string message, bool installed = false) {
    return SkillResult{success,   std::string(scope), path.string(), std::move(message),
                       installed, options.agents};
  };
  std::optional<std::string> existing;
  try {
    if (confine) utils::safe_open::verify_no_symlinks_below(base, path);
    std::error_code missing;
    if (fs::symlink_status(path, missing).type() != fs::file_type::not_found)
      existing = _installed_version(path, confine ? std::optional<fs::path>(base) : std::nullopt);
  } catch (const utils::ValueError& refused) {
    return result(false, std::string("failed: ") + refused.what());
  }
  const std::string running(kVersion);
  if (existing && !options.force && _version_tuple(*existing) >= _version_tuple(running))
    return result(true, "already up to date (v" + *existing + ")");
  const std::string action = existing ? "update v" + *existing + " -> v" + running : "install v" + running;
  const std::string done = existing ? "updated to v" + running : "installed v" + running;
  if (options.dry_run) return result(true, "would " + action + " (dry run)");
  try {
    write_beneath(base, path.lexically_relative(base), render_skill_md(running, options.skill_name), confine);
  } catch (const std::system_error& error) {
    return result(false, std::string("failed: ") + error.what());
  } catch (const utils::ValueError& refused) {
    return result(false, std::string("failed: ") + refused.what());
  }
  return result(true, done, true);
}

std::vector<SkillResult> install_skills(std::string_view scope, const std::optional<fs::path>& project_root,
                                        const std::vector<std::string>& agents, bool force, bool dry_run) {
  std::vector<SkillResult> results;
  for (const auto& [directory, readers] : skill_dir_plan(agents, scope)) {
    for (const auto& [name, text] : SKILL_TEMPLATES) {
      InstallOptions options{force, dry_run, name, directory, readers};
      results.push_back(install_skill(scope, project_root, options));
    }
  }
  return results;
}

}  // namespace halvet_mordane::setup
