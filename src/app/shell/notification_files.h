#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/notification_records.h"
#include "base/result.h"

// Preparing a mirrored notification for the desktop: its pictures checked,
// decoded and written into a folder of their own, and its body cleaned.
namespace app::shell {

namespace vd = ::marquen::norla::virtualdesktop::v1;

// Folders of prepared notifications begin with this.
inline constexpr std::string_view kNotificationFolderPrefix = "notification-";

// Drops tags ("<" then "/" or a letter, through the next ">"), keeps any
// other "<", then decodes named and numeric character references.
std::string clean_notification_body(std::string_view body);

// Named ("&amp;") and numeric ("&#38;", "&#x26;") references to their
// characters; anything that is not a known reference stays as it is.
std::string decode_character_references(std::string_view text);

// Checks the picture (a non-empty PNG whose SHA-256 is its content hash),
// decodes it to RGBA and writes its bytes unchanged as `name` in `folder`.
base::Result<PreparedImage, std::string> write_notification_image(const std::filesystem::path& folder,
                                                                  std::string_view name, const vd::Image& image);

// Makes a new "notification-XXXXXX" folder under `directory` (created with
// its parents) holding "app.png", "image.png" and "action-N.png" as the
// notification has them. A failure removes the folder again.
base::Result<std::shared_ptr<PreparedNotificationFiles>, std::string> prepare_notification_files(
    const std::filesystem::path& directory, const notes::Notification& notification);

}  // namespace app::shell
