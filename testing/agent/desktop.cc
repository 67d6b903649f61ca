#include "testing/agent/desktop.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "base/log.h"
#include "base/race.h"
#include "base/utf8.h"
#include "marquen/norla/virtualdesktop/cursor/v1/cursor.pb.h"
#include "marquen/norla/virtualdesktop/display/v1/display.pb.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace {

namespace transport = virtualdesktop::transport;
namespace rpc = virtualdesktop::rpc;
namespace rv1 = ::marquen::norla::rpc::v1;
namespace cv1 = ::marquen::norla::virtualdesktop::cursor::v1;
namespace disv1 = ::marquen::norla::virtualdesktop::display::v1;
namespace vv1 = ::marquen::norla::virtualdesktop::v1;

constexpr std::string_view kLog = "norla_testing::agent";

constexpr std::string_view kDisplayType = "marquen.norla.virtualdesktop.display.v1";
constexpr std::string_view kWindowType = "marquen.norla.virtualdesktop.window.v1";
constexpr std::string_view kCursorType = "marquen.norla.virtualdesktop.cursor.v1";
constexpr std::string_view kDrawType = "marquen.norla.virtualdesktop.draw.v1";
constexpr std::string_view kFrameType = "marquen.norla.virtualdesktop.draw.v1.frame";
constexpr std::string_view kInputType = "marquen.norla.virtualdesktop.input.v1";
constexpr std::string_view kApplicationType = "marquen.norla.virtualdesktop.application.v1";
constexpr std::string_view kApplicationServiceType = "marquen.norla.virtualdesktop.application.v1.ApplicationService";
constexpr std::string_view kNotificationType = "marquen.norla.virtualdesktop.notification.v1";
constexpr std::string_view kNotificationServiceType =
    "marquen.norla.virtualdesktop.notification.v1.NotificationService";

// What the desktop offers; all but the frame channel (which it opens) are
// opened by the participant.
constexpr std::array<std::string_view, 13> kOfferedTypes = {
    kDisplayType,     kWindowType,       kCursorType,       kDrawType,
    kFrameType,       kInputType,        kApplicationType,  kApplicationServiceType,
    kNotificationType, kNotificationServiceType, kClipboardChannelType, kDataChannelType,
    kDragChannelType,
};

constexpr std::string_view kListApplications =
    "/marquen.norla.virtualdesktop.application.v1.ApplicationService/ListApplications";
constexpr std::string_view kLaunchApplication =
    "/marquen.norla.virtualdesktop.application.v1.ApplicationService/LaunchApplication";
constexpr std::string_view kInvokeNotificationAction =
    "/marquen.norla.virtualdesktop.notification.v1.NotificationService/InvokeNotificationAction";
constexpr std::string_view kDismissNotification =
    "/marquen.norla.virtualdesktop.notification.v1.NotificationService/DismissNotification";

constexpr std::size_t kTextLimit = 4096;
// How long a frame channel's first frame waits for the same participant's
// window records to go out first.
constexpr auto kWindowsWait = std::chrono::seconds(2);

template <typename M>
base::Task<bool> send(const transport::ChannelSender& sender, const M& message) {
  co_return (co_await transport::send_message(sender, message)).has_value();
}

// The next message of a channel; nothing at its end, on a failure or for a
// message that does not decode (which ends the channel).
template <typename M>
base::Task<std::optional<M>> receive(transport::ChannelReceiver& receiver, const transport::ChannelSender& sender,
                                     std::string_view type) {
  auto got = co_await transport::receive_decoded<M>(receiver);
  if (got) co_return std::move(*got);
  base::log::info(kLog, "a desktop channel ended on an error",
                  {{"channel", type}, {"error", got.error().text()}});
  if (got.error().kind == transport::ChannelError::Kind::malformed) {
    sender.close(transport::ErrorCode::ProtocolViolation);
  }
  co_return std::nullopt;
}
template <typename M>
base::Task<std::optional<M>> receive(transport::Channel& channel) {
  return receive<M>(channel.receiver(), channel.sender(), channel.type_name());
}

// Drains a channel the participant only listens on, until it ends.
base::Task<void> until_end(transport::Channel& channel) {
  while (auto got = co_await channel.receive_message()) {
    if (!*got) break;
  }
}

template <typename T>
void keep(std::vector<T>& list, T value, std::size_t limit = DesktopRecord::kRecordLimit) {
  if (list.size() < limit) list.push_back(std::move(value));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The character a pressed key adds to the text, or nothing.
std::optional<char32_t> character_of(std::uint32_t keysym) {
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
  if (keysym >= 0x1000100 && keysym <= 0x110FFFF) {
    const char32_t c = keysym - 0x1000000;
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    return c;
  }
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return U'0' + (keysym - 0xFFB0);
  switch (keysym) {
    case 0xFF0D:  // Return
    case 0xFF8D:  // KP_Enter
      return U'\n';
    case 0xFFAA:
      return U'*';
    case 0xFFAB:
      return U'+';
    case 0xFFAD:
      return U'-';
    case 0xFFAE:
      return U'.';
    case 0xFFAF:
      return U'/';
    default:
      return std::nullopt;
  }
}

void erase_last_character(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.erase(i);
}

// Keeps the last kTextLimit bytes, cut at a character boundary.
void trim_text(std::string& text) {
  if (text.size() <= kTextLimit) return;
  std::size_t cut = text.size() - kTextLimit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

void log_input(const iv1::ClientMessage& m, bool datagram) {
  if (const auto* k = m.key()) {
    base::log::info(kLog, "input received",
                    {{"kind", "key"}, {"input_seq", k->input_seq}, {"window_id", k->window_id},
                     {"keysym", k->keysym}, {"key", k->key}, {"pressed", k->pressed}});
  } else if (const auto* p = m.motion()) {
    // Motions come in bursts; they are logged a level lower.
    base::log::debug(kLog, "input received",
                     {{"kind", "motion"}, {"datagram", datagram}, {"input_seq", p->input_seq},
                      {"window_id", p->window_id}, {"x", p->x}, {"y", p->y},
                      {"ordered_input_seq", p->ordered_input_seq}});
  } else if (const auto* b = m.button()) {
    base::log::info(kLog, "input received",
                    {{"kind", "button"}, {"input_seq", b->input_seq}, {"window_id", b->window_id},
                     {"button", b->button}, {"pressed", b->pressed}, {"x", b->x}, {"y", b->y}});
  } else if (const auto* w = m.wheel()) {
    base::log::info(kLog, "input received",
                    {{"kind", "wheel"}, {"input_seq", w->input_seq}, {"window_id", w->window_id},
                     {"delta_x", w->delta_x}, {"delta_y", w->delta_y}});
  } else if (const auto* t = m.text()) {
    base::log::info(kLog, "input received",
                    {{"kind", "text"}, {"input_seq", t->input_seq}, {"window_id", t->window_id}, {"text", t->text}});
  } else if (const auto* c = m.composition()) {
    base::log::info(kLog, "input received",
                    {{"kind", "composition"}, {"input_seq", c->input_seq}, {"window_id", c->window_id},
                     {"phase", static_cast<std::int32_t>(c->phase)}, {"text", c->text}});
  } else {
    base::log::info(kLog, "input received", {{"kind", "empty"}});
  }
}

rv1::CallResult error_result(const std::string& request_id, rpc::RpcCode code, std::string reason,
                             std::string message) {
  rv1::CallResult result;
  result.request_id = request_id;
  result.set_error(rpc::make_rpc_status(rpc::RpcError::make(code, std::move(reason), std::move(message))));
  return result;
}

template <typename M>
rv1::CallResult payload_result(const std::string& request_id, const M& response) {
  rv1::CallResult result;
  result.request_id = request_id;
  result.set_payload(response.encode());
  return result;
}

av1::Application application(std::string id, std::string name, std::string comment, bool terminal = false) {
  av1::Application a;
  a.desktop_file_id = std::move(id);
  a.display_name = std::move(name);
  a.comment = std::move(comment);
  a.categories = {"Utility"};
  a.terminal = terminal;
  return a;
}

}  // namespace

struct Desktop::Peer {
  std::weak_ptr<transport::Connection> connection;
  // Set once the window channel announced the windows to this participant.
  base::WatchSender<bool> windows_announced{false};
  // The notification channels of this participant (under the desktop's lock).
  std::vector<transport::ChannelSender> notification_channels;
};

// The windows a viewer has yet to draw afresh, one bit per window id (a
// peer's requests cannot queue up more than that), whether the text changed
// since it last drew the text window, and its end.
constexpr std::uint32_t window_bit(std::uint64_t id) { return id >= 1 && id <= 3 ? 1u << id : 0; }
constexpr std::uint32_t kTextChanged = 1u << 30;
constexpr std::uint32_t kViewerEnded = 1u << 31;

struct Desktop::Viewer {
  transport::Channel frames;
  AskedEncodings asked;
  base::WatchReceiver<bool> windows_announced;
  std::uint64_t next_frame_id = 1;
  base::WatchSender<std::uint32_t> pending{0};
  // The last frame that drew the text window, and the text it showed.
  std::uint64_t text_frame = 0;
  std::string text_shown;
};

std::shared_ptr<Desktop> Desktop::create(const base::Executor& executor, DesktopOptions options) {
  return std::make_shared<Desktop>(PassKey{}, executor, options);
}

Desktop::Desktop(PassKey, const base::Executor& executor, DesktopOptions options)
    : executor_(executor), options_(options), scene_(DesktopScene::shared()),
      drags_(DragAgent::create(executor)),
      clipboard_(ClipboardAgent::create(executor, drags_->offered())) {}

std::span<const std::string_view> Desktop::channel_types() { return kOfferedTypes; }

const std::vector<av1::Application>& Desktop::applications() {
  static const std::vector<av1::Application> apps = {
      application("norla-text.desktop", "Norla text window", "Shows what you type"),
      application("org.example.Calculator.desktop", "Calculator", "Adds things up"),
      application("org.example.Files.desktop", "Files", "Browses folders"),
      application("org.example.Terminal.desktop", "Terminal", "A command line", true),
      application("org.example.Browser.desktop", "Browser", "Shows web pages"),
      application("org.example.Mail.desktop", "Mail", "Reads mail"),
      application("org.example.Settings.desktop", "Settings", "Changes settings"),
  };
  return apps;
}

nv1::Notification Desktop::notification() {
  nv1::Notification n;
  n.notification_id = kNotificationId;
  n.app_name = "Norla text window";
  n.summary = "The desktop is ready";
  n.body = "Type into the text window to see it change.";
  // Seven actions: more than some desktops show as buttons.
  n.actions = {nv1::NotificationAction{"open", "Open", std::nullopt},
               nv1::NotificationAction{"later", "Later", std::nullopt},
               nv1::NotificationAction{"reply", "Reply", std::nullopt},
               nv1::NotificationAction{"archive", "Archive", std::nullopt},
               nv1::NotificationAction{"mute", "Mute", std::nullopt},
               nv1::NotificationAction{"forward", "Forward", std::nullopt},
               nv1::NotificationAction{"report", "Report", std::nullopt}};
  n.desktop_file_id = "norla-text.desktop";
  n.pid = 4001;
  return n;
}

template <typename F>
void Desktop::change(F&& f) {
  {
    std::lock_guard lock(mu_);
    f(record_);
  }
  changes_.modify([](std::uint64_t& v) { ++v; });
}

std::string Desktop::current_text() const {
  std::lock_guard lock(mu_);
  return record_.text;
}

DesktopRecord Desktop::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

base::Task<void> Desktop::wait_until(std::function<bool(const DesktopRecord&)> done) const {
  auto changes = changes_.subscribe();
  for (;;) {
    if (done(record())) co_return;
    if (!co_await changes.changed()) co_return;
  }
}

std::shared_ptr<Desktop::Peer> Desktop::peer_for(const std::shared_ptr<transport::Connection>& connection) {
  std::lock_guard lock(mu_);
  std::erase_if(peers_, [](const auto& p) { return p.first.expired(); });
  for (const auto& [weak, peer] : peers_) {
    if (weak.lock() == connection) return peer;
  }
  auto peer = std::make_shared<Peer>();
  peer->connection = connection;
  peers_.emplace_back(connection, peer);
  return peer;
}

base::Result<std::map<std::uint64_t, RgbaImage>, std::string> Desktop::expected_canvases(
    std::span<const SentFrame> frames) {
  std::map<std::uint64_t, RgbaImage> canvases;
  for (const auto& w : DesktopScene::shared()->windows()) {
    canvases.emplace(w.window_id, RgbaImage::filled(w.geometry->width, w.geometry->height, 0));
  }
  for (const auto& f : frames) {
    for (auto& [id, canvas] : canvases) {
      std::vector<dv1::WindowDraw> draws;
      for (const auto& d : f.draws) {
        if (d.window_id == id) draws.push_back(d);
      }
      if (auto applied = apply_draws(canvas, draws); !applied) {
        return base::make_unexpected("frame " + std::to_string(f.frame_id) + ": " + applied.error());
      }
    }
  }
  return canvases;
}

std::optional<transport::IncomingChannel> Desktop::serve(transport::IncomingChannel offered) {
  auto rest = clipboard_->serve(std::move(offered));
  if (!rest) return std::nullopt;
  rest = drags_->serve(std::move(*rest));
  if (!rest) return std::nullopt;
  auto& incoming = *rest;
  const std::string type = incoming.channel_type();
  if (type == kFrameType || std::find(kOfferedTypes.begin(), kOfferedTypes.end(), type) == kOfferedTypes.end()) {
    return rest;
  }
  auto channel = incoming.accept();
  if (!channel) {
    base::log::info(kLog, "a desktop channel was not accepted", {{"channel", type}, {"error", channel.error().text()}});
    return std::nullopt;
  }
  auto self = shared_from_this();
  auto start = [&](base::Task<void> task) { base::spawn_detached(executor_, std::move(task)); };
  if (type == kDisplayType) {
    start(serve_display(self, std::move(*channel)));
  } else if (type == kCursorType) {
    start(serve_cursor(self, std::move(*channel)));
  } else if (type == kWindowType) {
    start(serve_window(self, std::move(*channel)));
  } else if (type == kDrawType) {
    start(serve_draw(self, std::move(*channel)));
  } else if (type == kInputType) {
    start(serve_input(self, std::move(*channel)));
  } else if (type == kApplicationType) {
    start(serve_application(self, std::move(*channel)));
  } else if (type == kNotificationType) {
    start(serve_notification(self, std::move(*channel)));
  } else {
    start(serve_service(self, std::move(*channel)));
  }
  return std::nullopt;
}

base::Task<void> Desktop::serve_display(std::shared_ptr<Desktop>, Channel channel) {
  disv1::ServerMessage m;
  auto& display = m.set_display();
  display.size = vv1::Size{1920, 1080};
  display.max_size = vv1::Size{1920, 1080};
  display.work_area = vv1::Rectangle{0, 0, 1920, 1040};
  if (co_await send(channel.sender(), m)) co_await until_end(channel);
}

base::Task<void> Desktop::serve_cursor(std::shared_ptr<Desktop>, Channel channel) {
  cv1::ServerMessage m;
  auto& cursor = m.set_cursor();
  cursor.name = "default";
  cursor.serial = 1;
  if (co_await send(channel.sender(), m)) co_await until_end(channel);
}

base::Task<void> Desktop::serve_window(std::shared_ptr<Desktop> self, Channel channel) {
  auto peer = self->peer_for(channel.connection());
  while (auto m = co_await receive<wv1::ClientMessage>(channel)) {
    self->change([&](DesktopRecord& r) { keep(r.window_messages, *m); });
    if (!m->has_client_hello()) continue;
    // The windows, their stacking (top first) and the end of the list.
    bool sent = true;
    for (const auto& w : self->scene_->windows()) {
      wv1::ServerMessage out;
      out.set_window(w);
      sent = sent && co_await send(channel.sender(), out);
    }
    wv1::ServerMessage stacking;
    stacking.set_stacking().window_ids = {kMenuWindowId, kGalleryWindowId, kTextWindowId};
    wv1::ServerMessage ready;
    ready.set_windows_ready();
    sent = sent && co_await send(channel.sender(), stacking) && co_await send(channel.sender(), ready);
    if (!sent) break;
    peer->windows_announced.send(true);
  }
}

base::Task<void> Desktop::serve_draw(std::shared_ptr<Desktop> self, Channel channel) {
  auto first = co_await receive<dv1::ClientMessage>(channel);
  if (!first) co_return;
  self->change([&](DesktopRecord& r) { keep(r.draw_messages, *first); });
  if (!first->has_hello()) {
    base::log::info(kLog, "the draw channel did not begin with a hello");
    channel.close(transport::ErrorCode::ProtocolViolation);
    co_return;
  }
  auto frames = channel.connection()->open_channel(kFrameType);
  if (!frames) {
    base::log::info(kLog, "no frame channel", {{"error", frames.error().text()}});
    co_return;
  }
  auto peer = self->peer_for(channel.connection());
  auto viewer = std::make_shared<Viewer>();
  viewer->frames = std::move(*frames);
  viewer->asked = AskedEncodings::from(*first->hello());
  viewer->windows_announced = peer->windows_announced.subscribe();
  {
    std::lock_guard lock(self->mu_);
    self->viewers_.push_back(viewer);
  }
  base::spawn_detached(self->executor_, run_viewer(self, viewer));

  while (auto m = co_await receive<dv1::ClientMessage>(channel)) {
    self->change([&](DesktopRecord& r) { keep(r.draw_messages, *m); });
    if (const auto* request = m->frame_request()) {
      viewer->pending.modify([&](std::uint32_t& v) { v |= window_bit(request->window_id); });
    }
  }
  {
    std::lock_guard lock(self->mu_);
    std::erase(self->viewers_, viewer);
  }
  viewer->pending.modify([](std::uint32_t& v) { v |= kViewerEnded; });
}

base::Task<void> Desktop::run_viewer(std::shared_ptr<Desktop> self, std::shared_ptr<Viewer> viewer) {
  auto pending = viewer->pending.subscribe();
  // The first picture follows this participant's window records, so that
  // the participant knows the windows' sizes when the frame arrives.
  (void)co_await base::timeout(kWindowsWait, [](base::WatchReceiver<bool>& announced) -> base::Task<void> {
    while (!announced.peek()) {
      if (!co_await announced.changed()) co_return;
    }
  }(viewer->windows_announced));

  const std::array<std::uint64_t, 3> all = {kTextWindowId, kGalleryWindowId, kMenuWindowId};
  const std::uint64_t first = viewer->next_frame_id;
  viewer->text_frame = first;
  viewer->text_shown = self->current_text();
  if (!co_await self->send_frame(*viewer, self->scene_->full_frame(all, viewer->asked, viewer->text_shown)) ||
      !co_await self->send_frame(*viewer, DesktopScene::copy_frame(first))) {
    co_return;
  }
  for (;;) {
    const std::uint32_t state = viewer->pending.get();
    if ((state & ~kViewerEnded) == 0) {
      if ((state & kViewerEnded) != 0) break;
      (void)co_await pending.changed();
      continue;
    }
    // Whatever was asked for meanwhile is drawn once, window by window.
    std::uint32_t windows = 0;
    viewer->pending.modify([&](std::uint32_t& v) {
      windows = v & ~kViewerEnded;
      v &= kViewerEnded;
    });
    for (auto w : all) {
      if ((windows & window_bit(w)) == 0) continue;
      const std::array<std::uint64_t, 1> one = {w};
      const std::uint64_t id = viewer->next_frame_id;
      const std::string text = self->current_text();
      if (!co_await self->send_frame(*viewer, self->scene_->full_frame(one, viewer->asked, text))) co_return;
      if (w == kTextWindowId) {
        viewer->text_frame = id;
        viewer->text_shown = text;
      }
      if (w == kGalleryWindowId && !co_await self->send_frame(*viewer, DesktopScene::copy_frame(id))) co_return;
    }
    // Typing redraws only what changed, on top of the last text frame.
    if ((windows & kTextChanged) != 0 && (windows & window_bit(kTextWindowId)) == 0) {
      std::string text = self->current_text();
      if (text == viewer->text_shown) continue;
      const std::uint64_t id = viewer->next_frame_id;
      if (!co_await self->send_frame(*viewer, DesktopScene::text_frame(viewer->text_frame, viewer->text_shown, text,
                                                                       viewer->asked))) {
        co_return;
      }
      viewer->text_frame = id;
      viewer->text_shown = std::move(text);
    }
  }
  viewer->frames.close(transport::ErrorCode::NoError);
}

base::Task<bool> Desktop::send_frame(Viewer& viewer, SceneFrame frame) {
  const std::uint64_t id = viewer.next_frame_id++;
  SentFrame sent{id, std::move(frame.references), {}};
  dv1::FrameMessage start;
  start.set_frame_start(dv1::FrameStart{id, sent.references});
  if (!co_await send(viewer.frames.sender(), start)) co_return false;
  for (auto& d : frame.draws) {
    d.draw.frame_id = id;
    dv1::FrameMessage m;
    m.set_window_draw(d.draw);
    if (!co_await send(viewer.frames.sender(), m)) co_return false;
    sent.draws.push_back(std::move(d.draw));
  }
  dv1::FrameMessage end;
  end.set_frame_end(dv1::FrameEnd{id, static_cast<std::uint32_t>(sent.draws.size())});
  if (!co_await send(viewer.frames.sender(), end)) co_return false;
  change([&](DesktopRecord& r) { keep(r.frames, std::move(sent), DesktopRecord::kRecordedFrames); });
  co_return true;
}

void Desktop::redraw_text_everywhere() {
  std::vector<std::shared_ptr<Viewer>> viewers;
  {
    std::lock_guard lock(mu_);
    viewers = viewers_;
  }
  for (const auto& v : viewers) v->pending.modify([](std::uint32_t& p) { p |= kTextChanged; });
}

void Desktop::apply_input(const iv1::ClientMessage& message, bool datagram) {
  log_input(message, datagram);
  auto clock = base::shared_clock_of(executor_);
  bool text_changed = false;
  change([&](DesktopRecord& r) {
    keep(r.input, ReceivedInput{message, datagram, clock->now()});
    const std::string before = r.text;
    if (const auto* k = message.key(); k && k->pressed && k->window_id == kTextWindowId) {
      if (k->keysym == 0xFF08) {
        erase_last_character(r.text);
      } else if (auto c = character_of(k->keysym)) {
        append_utf8(r.text, *c);
      }
    } else if (const auto* t = message.text(); t && t->window_id == kTextWindowId) {
      r.text += base::to_utf8_lossy(t->text);
    }
    trim_text(r.text);
    text_changed = r.text != before;
  });
  if (text_changed) redraw_text_everywhere();
}

base::Task<void> Desktop::serve_input(std::shared_ptr<Desktop> self, Channel channel) {
  // Motions arrive as datagrams, read by a task of their own.
  auto receiver = channel.take_receiver();
  auto sender = channel.sender();
  base::spawn_detached(self->executor_, serve_input_datagrams(self, std::move(channel)));

  iv1::ServerMessage state;
  auto& s = state.set_text_input_state();
  s.window_id = kTextWindowId;
  s.enabled = true;
  s.cursor_rectangle = vv1::Rectangle{10, 36, 2, 18};
  s.resize_counter = kSceneResizeCounter;
  s.input_context_id = "norla-text-1";
  s.focus_serial = 1;
  (void)co_await send(sender, state);

  while (auto m = co_await receive<iv1::ClientMessage>(receiver, sender, kInputType)) self->apply_input(*m, false);
}

base::Task<void> Desktop::serve_input_datagrams(std::shared_ptr<Desktop> self, Channel channel) {
  while (auto datagram = co_await channel.receive_datagram()) {
    auto motion = iv1::PointerMotion::decode(*datagram);
    if (!motion) {
      base::log::info(kLog, "a motion datagram that does not decode", {{"error", motion.error().text()}});
      continue;
    }
    iv1::ClientMessage m;
    m.set_motion(std::move(*motion));
    self->apply_input(m, true);
  }
}

base::Task<void> Desktop::serve_application(std::shared_ptr<Desktop>, Channel channel) {
  av1::ServerMessage m;
  auto& menu = m.set_application_menu();
  menu.revision = 1;
  av1::Menu root;
  root.display_name = "Applications";
  for (const auto& a : applications()) {
    av1::MenuElement e;
    e.set_desktop_file_id(a.desktop_file_id);
    root.elements.push_back(std::move(e));
  }
  menu.root = std::move(root);
  if (co_await send(channel.sender(), m)) co_await until_end(channel);
}

base::Task<void> Desktop::serve_notification(std::shared_ptr<Desktop> self, Channel channel) {
  auto peer = self->peer_for(channel.connection());
  {
    std::lock_guard lock(self->mu_);
    peer->notification_channels.push_back(channel.sender());
  }
  nv1::ServerMessage m;
  m.set_notification(notification());
  if (co_await send(channel.sender(), m)) co_await until_end(channel);
  std::lock_guard lock(self->mu_);
  std::erase_if(peer->notification_channels,
                [&](const transport::ChannelSender& s) { return s.id() == channel.id(); });
}

std::optional<rv1::CallResult> Desktop::answer_call(const rv1::Call& call, std::optional<std::uint64_t>& dismissed) {
  const auto& id = call.request_id;
  auto bad_request = [&](const auto& decoded) {
    return error_result(id, rpc::RpcCode::InvalidArgument, "BAD_REQUEST",
                        call.method + ": " + decoded.error().text());
  };
  if (call.method == kListApplications) {
    auto request = av1::ListApplicationsRequest::decode(call.payload);
    if (!request) return bad_request(request);
    change([&](DesktopRecord& r) { keep(r.listings, *request); });
    const auto& apps = applications();
    std::size_t offset = 0;
    if (!request->page_token.empty()) {
      const auto& t = request->page_token;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), offset);
      if (ec != std::errc() || end != t.data() + t.size() || offset == 0 || offset >= apps.size()) {
        return error_result(id, rpc::RpcCode::InvalidArgument, "INVALID_PAGE_TOKEN", "the page token is not known");
      }
    }
    std::size_t size = std::max<std::uint32_t>(1, options_.applications_page_size);
    if (request->page_size != 0) size = std::min<std::size_t>(size, request->page_size);
    size = std::min(size, apps.size() - offset);
    av1::ListApplicationsResponse response;
    response.applications.assign(apps.begin() + static_cast<std::ptrdiff_t>(offset),
                                 apps.begin() + static_cast<std::ptrdiff_t>(offset + size));
    if (offset + size < apps.size()) response.next_page_token = std::to_string(offset + size);
    response.revision = 1;
    return payload_result(id, response);
  }
  if (call.method == kLaunchApplication) {
    auto request = av1::LaunchApplicationRequest::decode(call.payload);
    if (!request) return bad_request(request);
    base::log::info(kLog, "application launch", {{"desktop_file_id", request->desktop_file_id}});
    std::uint64_t launch = 0;
    change([&](DesktopRecord& r) {
      keep(r.launches, request->desktop_file_id);
      launch = next_launch_++;
    });
    if (!options_.answer_launch) return std::nullopt;
    const auto& apps = applications();
    auto it = std::find_if(apps.begin(), apps.end(),
                           [&](const av1::Application& a) { return a.desktop_file_id == request->desktop_file_id; });
    if (it == apps.end()) {
      return error_result(id, rpc::RpcCode::NotFound, "APPLICATION_NOT_FOUND",
                          "no application " + request->desktop_file_id);
    }
    av1::LaunchApplicationResponse response;
    response.startup_id = "norla-launch-" + std::to_string(launch);
    if (it == apps.begin()) response.window_id = kTextWindowId;
    response.pid = static_cast<std::uint32_t>(4000 + (it - apps.begin()) + 1);
    response.revision = 1;
    return payload_result(id, response);
  }
  if (call.method == kInvokeNotificationAction) {
    auto request = nv1::InvokeNotificationActionRequest::decode(call.payload);
    if (!request) return bad_request(request);
    base::log::info(kLog, "notification action",
                    {{"notification_id", request->notification_id}, {"action_key", request->action_key}});
    change([&](DesktopRecord& r) { keep(r.invoked, *request); });
    const auto actions = notification().actions;
    if (request->notification_id != kNotificationId ||
        std::none_of(actions.begin(), actions.end(),
                     [&](const nv1::NotificationAction& a) { return a.action_key == request->action_key; })) {
      return error_result(id, rpc::RpcCode::NotFound, "NOTIFICATION_NOT_FOUND", "no such notification or action");
    }
    return payload_result(id, nv1::InvokeNotificationActionResponse{1});
  }
  if (call.method == kDismissNotification) {
    auto request = nv1::DismissNotificationRequest::decode(call.payload);
    if (!request) return bad_request(request);
    base::log::info(kLog, "notification dismissed", {{"notification_id", request->notification_id}});
    change([&](DesktopRecord& r) { keep(r.dismissed, request->notification_id); });
    if (request->notification_id != kNotificationId) {
      return error_result(id, rpc::RpcCode::NotFound, "NOTIFICATION_NOT_FOUND", "no such notification");
    }
    dismissed = request->notification_id;
    return payload_result(id, nv1::DismissNotificationResponse{1});
  }
  return error_result(id, rpc::RpcCode::Unimplemented, "UNKNOWN_METHOD", call.method);
}

base::Task<void> Desktop::serve_service(std::shared_ptr<Desktop> self, Channel channel) {
  while (auto m = co_await receive<rv1::ClientMessage>(channel)) {
    const auto* call = m->call();
    if (call == nullptr) continue;  // a cancel: every answer goes out at once anyway
    std::optional<std::uint64_t> dismissed;
    auto result = self->answer_call(*call, dismissed);
    if (result) {
      rv1::ServerMessage out;
      out.set_call_result(std::move(*result));
      if (!co_await send(channel.sender(), out)) break;
    }
    if (dismissed) {
      std::vector<transport::ChannelSender> listeners;
      {
        std::lock_guard lock(self->mu_);
        for (const auto& [weak, peer] : self->peers_) {
          listeners.insert(listeners.end(), peer->notification_channels.begin(), peer->notification_channels.end());
        }
      }
      nv1::ServerMessage closed;
      closed.set_notification_closed().notification_id = *dismissed;
      for (const auto& l : listeners) (void)co_await send(l, closed);
    }
  }
}

}  // namespace norla::testing::agent
