#pragma once

#include "desktop/session/images/image_cache.h"
#include "marquen/norla/virtualdesktop/tray/v1/tray.pb.h"

namespace desktop::session {

// Passes the pictures of one tray icon through the tray channel's cache, in
// this order: the icon, the overlay, the attention picture, the tooltip's
// icon. Pictures that came as a bare hash get the bytes seen under it.
void resolve_tray_icon_images(ImageCache& cache, ::marquen::norla::virtualdesktop::tray::v1::TrayIcon& icon);

}  // namespace desktop::session
