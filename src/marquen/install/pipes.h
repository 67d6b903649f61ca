#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"

// Where the per-user pipes between client and installer live. Both
// programs compute the same paths from the per-user directory.
namespace marquen::install {

// The local application-data folder joined with "net.marquen.norla-desktop".
// Fails with "无法取得当前用户目录" when it cannot be known.
base::Result<std::filesystem::path, std::string> user_directory();

// "net.marquen.norla-desktop." and 16 hexadecimal digits of the directory.
std::string directory_tag_name(const std::filesystem::path& user_dir);

std::filesystem::path maintenance_pipe_path(const std::filesystem::path& user_dir);
std::filesystem::path update_pipe_path(const std::filesystem::path& user_dir, const base::Uuid& id);
std::filesystem::path startup_pipe_path(const std::filesystem::path& user_dir, const base::Uuid& id);

// Makes sure the folder that holds `pipe` is a real directory of this user
// that no one else may enter (mode 0700; a folder of ours with a wider mode
// is narrowed). Another user's folder, or a link, is refused.
base::Result<void, std::string> secure_pipe_folder(const std::filesystem::path& pipe);

}  // namespace marquen::install
