// Identifier rule, atomic replacement and the legacy credentials file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "storage/file_io.hpp"
#include "storage/repository.hpp"
#include "text/json_depth.hpp"

namespace zemta::storage {
namespace {

constexpr int kTempNameAttempts = 64;

std::string random_suffix() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof(kAlphabet) - 2);
  std::string suffix(6, '\0');
  for (char& c : suffix) c = kAlphabet[pick(engine)];
  return suffix;
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::from_errno(errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

Result<void> validate_id(std::string_view id) {
  auto allowed = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  if (id.empty() || id.size() > kMaxIdBytes) return fail(AppError::invalid("资源标识无效"));
  for (unsigned char c : id) {
    if (!allowed(c)) return fail(AppError::invalid("资源标识无效"));
  }
  return {};
}

namespace {

// Tries fresh temporary names in `dir` until `claim` takes one; `claim` answers 0 or the errno,
// EEXIST for a name already taken.
template <class Claim>
Result<std::filesystem::path> claim_temp_name(const std::filesystem::path& dir, Claim claim) {
  for (int attempt = 0;; ++attempt) {
    std::filesystem::path temp = dir / (".tmp" + random_suffix());
    int problem = claim(temp);
    if (problem == 0) return temp;
    if (problem != EEXIST || attempt + 1 >= kTempNameAttempts) {
      return fail(AppError::from_errno(problem));
    }
  }
}

Result<void> rename_over(const std::filesystem::path& temp, const std::filesystem::path& target) {
  if (::rename(temp.c_str(), target.c_str()) == 0) return {};
  auto error = AppError::from_errno(errno);
  ::unlink(temp.c_str());
  return fail(std::move(error));
}

}  // namespace

Result<void> atomic_write(const std::filesystem::path& target,
                          std::span<const std::uint8_t> bytes) {
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty()) return fail(AppError::invalid("配置路径无效"));

  int fd = -1;
  auto temp = claim_temp_name(dir, [&fd](const std::filesystem::path& name) {
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? errno : 0;
  });
  if (!temp) return fail(temp.error());

  auto abandon = [&](AppError error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp->c_str());
    return fail(std::move(error));
  };
  // The umask may only take bits away; owner read and write must stay.
  if (::fchmod(fd, 0600) != 0) return abandon(AppError::from_errno(errno));
  if (auto written = write_all(fd, bytes.data(), bytes.size()); !written) {
    return abandon(written.error());
  }
  if (::fdatasync(fd) != 0) return abandon(AppError::from_errno(errno));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(AppError::from_errno(errno));
  return rename_over(*temp, target);
}

Result<void> atomic_adopt(const std::filesystem::path& target, int fd, std::uint64_t size) {
  const std::filesystem::path dir = target.parent_path();
  if (dir.empty()) return fail(AppError::invalid("配置路径无效"));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(AppError::from_errno(errno));
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) != size) {
    return fail(AppError::io("not the expected file"));
  }
  if (::fchmod(fd, 0600) != 0) return fail(AppError::from_errno(errno));
  // Synced before it has a name, so the name never shows bytes the disk has not got.
  if (::fdatasync(fd) != 0) return fail(AppError::from_errno(errno));
  // Linking by descriptor needs a privilege; its entry under /proc does not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  auto temp = claim_temp_name(dir, [&self](const std::filesystem::path& name) {
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
  });
  if (!temp) return fail(temp.error());
  return rename_over(*temp, target);
}

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  return atomic_write(target,
                      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
  // Opened without blocking, so that a FIFO in the file's place cannot hold the caller; only a
  // regular file is read (a device such as /dev/zero never ends).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(AppError::from_errno(errno));
  auto give_up = [fd](AppError error) {
    ::close(fd);
    return fail(std::move(error));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return give_up(AppError::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return give_up(AppError::io("not a regular file"));
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return give_up(AppError::from_errno(EFBIG));
  }
  std::vector<std::uint8_t> content(static_cast<std::size_t>(info.st_size));
  std::size_t filled = 0;
  std::uint8_t probe[1 << 12];
  for (;;) {
    // Once the expected size is read, probe with a small buffer: growing the vector just to
    // see end-of-file would copy the whole file once more.
    const bool full = filled == content.size();
    ssize_t got = full ? ::read(fd, probe, sizeof probe)
                       : ::read(fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return give_up(AppError::from_errno(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    if (filled > max_bytes) return give_up(AppError::from_errno(EFBIG));  // it grew meanwhile
    if (full) content.insert(content.end(), probe, probe + got);
  }
  ::close(fd);
  content.resize(filled);
  return content;
}

Result<nlohmann::json> read_secrets(const std::filesystem::path& path) {
  auto content = read_file(path, kMaxSecretsFileBytes);
  if (!content) {
    if (content.error().io_code() == std::errc::no_such_file_or_directory) {
      return nlohmann::json::object();
    }
    return fail(content.error());
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*content);
  } catch (const nlohmann::json::exception& e) {
    return fail(AppError(e));
  }
  if (!parsed.is_object()) {
    return fail(AppError::json(std::string("type must be object, but is ") + parsed.type_name()));
  }
  if (auto shallow = check_depth(parsed); !shallow) return fail(shallow.error());
  return parsed;
}

Result<void> check_depth(const nlohmann::json& value) {
  if (text::nested_deeper_than(value, text::kMaxJsonDepth)) {
    return fail(AppError::json(text::too_deep_description()));
  }
  return {};
}

Result<void> make_private(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return fail(AppError::from_errno(errno));
  }
  // A link is left alone: its own mode means nothing and what it names is not ours.
  if (S_ISLNK(info.st_mode) || (info.st_mode & 077) == 0) return {};
  if (::chmod(path.c_str(), info.st_mode & 07700) != 0) return fail(AppError::from_errno(errno));
  return {};
}

Result<void> restrict_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail(AppError(ec));
  return {};
}

}  // namespace zemta::storage
