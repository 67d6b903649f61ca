/*
 * Runs the pictures of a tray icon through a shared cache, changing the message in place and
 * skipping icons that are absent.
 */
#include "desktop/session/tray/tray_images.h"

namespace desktop::session {

namespace {
void resolve_icon(ImageCache& cache, std::optional<::marquen::norla::virtualdesktop::v1::Icon>& icon) {
  if (!icon) return;
  for (auto& image : icon->images) cache.resolve(image);
}
}  // namespace

void resolve_tray_icon_images(ImageCache& cache, ::marquen::norla::virtualdesktop::tray::v1::TrayIcon& icon) {
  resolve_icon(cache, icon.icon);
  resolve_icon(cache, icon.overlay_icon);
  resolve_icon(cache, icon.attention_icon);
  // The tooltip is optional itself, as is the icon inside it.
  if (icon.tooltip) resolve_icon(cache, icon.tooltip->icon);
}

}  // namespace desktop::session
