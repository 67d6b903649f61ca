/*
 * Registers the client with the desktop shell by writing an icon and a desktop entry below the
 * user's data folder. The entry carries an owner line, and a later registration looks for that
 * line before it replaces the file. The Exec value passes through two layers of escaping, one for
 * the command line and one for the key file.
 */
#include "marquen/install/identity.h"

#include <system_error>

#include "marquen/install/record.h"
#include "platform/files.h"

namespace marquen::install {

namespace {

constexpr std::string_view kOwnerLine = "X-Marquen-Owner=net.marquen.norla-desktop";

// An Exec argument: quoted for the entry's command line, every "%" doubled
// (a lone one starts a field code the launcher would expand), then each
// backslash doubled as the key file's string escapes demand.
std::string exec_argument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    // These four characters keep a special meaning inside double quotes. A quote in the path
    // becomes \" here and \\" after the second pass.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    // A raw line break would end the Exec key early and turn the rest of the path into a line of
    // its own.
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

base::Result<void, std::string> put(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::make_unexpected(path.parent_path().string() + ": " + ec.message());
  auto done = platform::replace_file(path, path.string() + ".tmp", text);
  if (!done) return base::make_unexpected(path.string() + ": " + done.error().message());
  return {};
}

}  // namespace

std::string desktop_entry(const std::filesystem::path& target) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(kDisplayName) + "\n"
         "Exec=" + exec_argument(target.string()) + "\n"
         "Icon=" + std::string(kAppId) + "\n"
         "StartupWMClass=" + std::string(kWindowClass) + "\n"
         "Terminal=false\n"
         "Categories=Network;RemoteAccess;\n" +
         std::string(kOwnerLine) + "\n";
}

base::Result<void, std::string> register_shell_identity(const std::filesystem::path& data_home,
                                                        const std::filesystem::path& target,
                                                        std::string_view icon_svg) {
  const std::filesystem::path entry = data_home / "applications" / (std::string(kAppId) + ".desktop");
  if (auto existing = platform::read_file(entry)) {
    // The newline is part of the search, so an owner value that merely begins with this one does
    // not match.
    if (existing->find(std::string(kOwnerLine) + "\n") == std::string::npos) {
      return base::make_unexpected(std::string("不覆盖其它应用的快捷方式"));
    }
  } else if (existing.error() != std::errc::no_such_file_or_directory) {
    // Only a missing file counts as free. After any other read error the owner is unknown, so
    // nothing is written.
    return base::make_unexpected(entry.string() + ": " + existing.error().message());
  }
  const std::filesystem::path icon =
      data_home / "icons" / "hicolor" / "scalable" / "apps" / (std::string(kAppId) + ".svg");
  // The icon goes first, so the entry is not written when its icon could not be.
  if (auto ok = put(icon, icon_svg); !ok) return ok;
  return put(entry, desktop_entry(target));
}

std::filesystem::path registration_target(const std::filesystem::path& executable) {
  auto found = find_installation(executable);
  // A failed lookup and a lookup that finds no installation both fall back to the executable.
  if (found && *found) return **found / kLauncherName;
  return executable;
}

}  // namespace marquen::install
