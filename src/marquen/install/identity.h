#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

// The client's identity with the desktop shell: a desktop entry in the
// user's applications folder, whose window class groups the client's windows
// under it, and the program mark as an icon of the icon theme.
namespace marquen::install {

inline constexpr std::string_view kAppId = "net.marquen.norla-desktop";
inline constexpr std::string_view kDisplayName = "Marquen Norla";
inline constexpr std::string_view kWindowClass = "marquen-norla-desktop";

// The entry's text for `target` (the launcher of an installation, else the
// running executable).
std::string desktop_entry(const std::filesystem::path& target);

// Writes applications/net.marquen.norla-desktop.desktop and
// icons/hicolor/scalable/apps/net.marquen.norla-desktop.svg below
// `data_home`, each under a temporary name first. An entry of that name
// that this program did not write is left alone: "不覆盖其它应用的快捷方式".
base::Result<void, std::string> register_shell_identity(const std::filesystem::path& data_home,
                                                        const std::filesystem::path& target,
                                                        std::string_view icon_svg);

// The launcher of the installation the client runs from, else `executable`.
std::filesystem::path registration_target(const std::filesystem::path& executable);

}  // namespace marquen::install
