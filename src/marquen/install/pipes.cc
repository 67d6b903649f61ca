/*
 * Derives the names and paths of the pipes on which client and installer meet, and guards the
 * folder that holds them. The maintenance pipe is named after a digest of the user directory, the
 * update and startup pipes after an id that both sides must already share.
 */
#include "marquen/install/pipes.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.h"
#include "marquen/install/record.h"
#include "platform/known_folders.h"
#include "platform/local_pipe.h"

namespace marquen::install {

base::Result<std::filesystem::path, std::string> user_directory() {
  auto folders = platform::known_folders();
  if (!folders) return base::make_unexpected(std::string("无法取得当前用户目录"));
  return folders->local_app_data / "net.marquen.norla-desktop";
}

// Hashes the path's text, not the directory: "/home/u/x" and "/home/u/x/" give different names, so
// both programs must spell it alike. The first 8 digest bytes become two digits each, 0xAF giving
// "af".
std::string directory_tag_name(const std::filesystem::path& user_dir) {
  std::string text = base::to_utf8_lossy(user_dir.native());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "net.marquen.norla-desktop.";
  for (int i = 0; i < 8; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

std::filesystem::path maintenance_pipe_path(const std::filesystem::path& user_dir) {
  return platform::local_pipe_path(directory_tag_name(user_dir) + ".stop", user_dir);
}

std::filesystem::path update_pipe_path(const std::filesystem::path& user_dir, const base::Uuid& id) {
  return platform::local_pipe_path("net.marquen.norla-desktop.update." + id.to_string(), user_dir);
}

std::filesystem::path startup_pipe_path(const std::filesystem::path& user_dir, const base::Uuid& id) {
  return platform::local_pipe_path("net.marquen.norla-desktop.startup." + id.to_string(), user_dir);
}

base::Result<void, std::string> secure_pipe_folder(const std::filesystem::path& pipe) {
  const std::filesystem::path folder = pipe.parent_path();
  struct stat st {};
  // lstat sees a link as a link, so the directory test below refuses it. A folder that does not
  // exist yet is an error too.
  if (::lstat(folder.c_str(), &st) != 0) return base::make_unexpected(folder.string() + ": " + system_text(errno));
  if (!S_ISDIR(st.st_mode)) return base::make_unexpected(folder.string() + ": the pipe folder is not a directory");
  if (st.st_uid != ::geteuid()) {
    return base::make_unexpected(folder.string() + ": the pipe folder belongs to another user");
  }
  // Reached only for our own folder. 0755 & 077 is 055, so the mode is narrowed; 0700 & 077 is 0
  // and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return base::make_unexpected(folder.string() + ": " + system_text(errno));
  }
  return {};
}

}  // namespace marquen::install
