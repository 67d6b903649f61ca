/*
 * Turns a mirrored notification into a desktop one and carries what the desktop reports about it
 * back to the event loop. Showing one records its identity under a launch base and the launch base
 * under the desktop's id; dropping the ShownToast takes both entries out and closes it. An event
 * goes the other way, from desktop id to base, from base to identity or activation, and then to
 * post. The event sink holds its own reference to the shared routes, so they last as long as the
 * sink does.
 */
#include "app/shell/notification_toasts.h"

#include <system_error>

namespace app::shell {
namespace {

namespace pn = platform::notifications;

// Desktops read notification bodies as simple markup: the cleaned text goes
// as text.
std::string escape_markup(const std::string& text) {
  // A single pass keeps the ampersands written here from being escaped again: "R&D" becomes
  // "R&amp;D". Multi-byte UTF-8 passes through unchanged, as none of its bytes equals one of these
  // three characters.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string notification_attribution(const std::string& app_name, const std::string& display_name) {
  if (app_name.empty()) return display_name;
  return app_name + " · " + display_name;
}

pn::Notification desktop_notification(const NotificationIdentity& identity, const std::string& display_name,
                                      const notes::Notification& notification, const PreparedNotificationFiles& files) {
  const std::string base = launch_base(identity);
  pn::Notification n;
  n.title = notification.summary;
  // Collected first so that a newline goes only between lines: with an empty body the attribution
  // stands alone, with no blank line above it.
  std::vector<std::string> lines;
  if (!files.body.empty()) lines.push_back(escape_markup(files.body));
  const std::string attribution = notification_attribution(notification.app_name, display_name);
  if (!attribution.empty()) lines.push_back(escape_markup(attribution));
  for (std::size_t i = 0; i < lines.size(); ++i) n.body += (i ? "\n" : "") + lines[i];

  // The notification's own image wins over the app icon; with neither, image_path keeps its
  // default.
  if (files.image) {
    n.image_path = files.image->path.string();
  } else if (files.app_icon) {
    n.image_path = files.app_icon->path.string();
  }
  switch (notification.urgency) {
    case notes::NotificationUrgency::Low:
      n.urgency = pn::Notification::Urgency::low;
      n.silent = true;
      break;
    case notes::NotificationUrgency::Critical:
      n.urgency = pn::Notification::Urgency::critical;
      break;
    default:
      n.urgency = pn::Notification::Urgency::normal;
  }
  n.resident = notification.resident;
  n.transient = notification.transient;

  // "default" is the desktop's key for a click on the body.
  n.actions.push_back({"default", ""});
  // The index is the position in notification.actions, skipped entries included: with the keys
  // "default" and "reply", the reply button carries index 1, not 0.
  for (std::size_t i = 0; i < notification.actions.size(); ++i) {
    if (notification.actions[i].action_key == "default") continue;
    n.actions.push_back({action_arguments(base, i), notification.actions[i].label});
  }
  return n;
}

void NativeNotifier::Routes::on_event(const pn::Event& event) {
  // Copied out under the lock, so that mu is not held while the table is searched and post runs.
  std::optional<Shown> shown;
  const std::uint32_t id = std::holds_alternative<pn::ActionInvoked>(event) ? std::get<pn::ActionInvoked>(event).id
                                                                            : std::get<pn::Closed>(event).id;
  {
    std::lock_guard lock(mu);
    auto it = by_desktop_id.find(id);
    if (it != by_desktop_id.end()) shown = it->second;
  }
  if (!shown) return;  // not ours, or already taken back

  if (const auto* invoked = std::get_if<pn::ActionInvoked>(&event)) {
    // A button's key is its activation arguments; only those of this
    // notification count.
    const std::string arguments = invoked->key == "default" ? default_arguments(shown->base) : invoked->key;
    // The slash ends the base: for the base "x/1", arguments starting "x/12/" do not match.
    if (arguments.rfind(shown->base + "/", 0) != 0) return;
    if (auto activated = table.activation(arguments)) (void)post(std::move(*activated));
    return;
  }
  const auto& closed = std::get<pn::Closed>(event);
  auto identity = table.find(shown->base);
  if (!identity) return;
  // A timeout of a notification that is not transient posts nothing. The id's entry stays in the
  // map here; ~ShownToast removes it.
  if (closed.reason == pn::CloseReason::dismissed) {
    (void)post(notification_event::Activated{ActivationKind::Dismissed, 0, std::move(*identity)});
  } else if (closed.reason == pn::CloseReason::expired && shown->transient) {
    (void)post(notification_event::Expired{std::move(*identity)});
  }
}

base::Result<std::shared_ptr<NativeNotifier>, std::string> NativeNotifier::open(
    const std::filesystem::path& directory, const OpenDesktopNotifier& open_notifier, PostNotificationEvent post) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return base::make_unexpected("the notifications directory could not be created: " + ec.message());
  // Made before the notifier because the sink needs it: on_event works on the routes alone and
  // never on a NativeNotifier.
  auto routes = std::make_shared<Routes>();
  routes->post = std::move(post);
  auto notifier = open_notifier([routes](pn::Event e) { routes->on_event(e); });
  if (!notifier) return base::make_unexpected(notifier.error());
  // std::make_shared cannot reach the private constructor.
  std::shared_ptr<NativeNotifier> out(new NativeNotifier());
  out->routes_ = std::move(routes);
  out->notifier_ = std::move(*notifier);
  return out;
}

base::Result<std::unique_ptr<ShownToast>, std::string> NativeNotifier::build_and_show(
    const NotificationIdentity& identity, const std::string& display_name, const notes::Notification& notification,
    const PreparedNotificationFiles& files) {
  auto shown = desktop_notification(identity, display_name, notification, files);
  std::string base = launch_base(identity);
  // Entered before the show, so the identity is in place by the time by_desktop_id leads to this
  // base. A failed show takes it out again.
  routes_->table.insert(base, identity);
  auto id = notifier_->show(shown);
  if (!id) {
    routes_->table.remove(base);
    return base::make_unexpected(id.error());
  }
  {
    std::lock_guard lock(routes_->mu);
    routes_->by_desktop_id.insert_or_assign(*id, Routes::Shown{base, notification.transient});
  }
  return std::make_unique<ShownToast>(shared_from_this(), std::move(base), *id, std::move(shown));
}

ShownToast::~ShownToast() {
  auto& routes = *notifier_->routes_;
  routes.table.remove(base_);
  {
    std::lock_guard lock(routes.mu);
    auto it = routes.by_desktop_id.find(desktop_id_);
    // If the id has since been assigned to another base, that entry stays.
    if (it != routes.by_desktop_id.end() && it->second.base == base_) routes.by_desktop_id.erase(it);
  }
  (void)notifier_->notifier_->close(desktop_id_);
}

void ShownToast::show_again_quietly() {
  // shown_ itself stays as first built. The id returned by the show is not read: events are still
  // looked up under desktop_id_.
  auto again = shown_;
  again.replaces = desktop_id_;
  again.silent = true;
  (void)notifier_->notifier_->show(again);
}

}  // namespace app::shell
