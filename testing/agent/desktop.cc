/*
 * Plays a small desktop to its participants: it announces windows, draws them, applies input,
 * answers service calls and takes pastes, drops and files. serve() routes each offered channel to
 * a coroutine that keeps the Desktop alive where it needs it. What happens is stored in record_
 * under mu_ through change(), which also wakes tests in wait_until. Drawing is pulled: code that
 * alters a picture sets bits in each Viewer's pending word, and that viewer's run_viewer turns
 * them into frames. A window's record goes out ahead of its picture, since the participant needs
 * the size first.
 */
#include "testing/agent/desktop.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>

#include "base/log.h"
#include "base/race.h"
#include "base/utf8.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "marquen/norla/virtualdesktop/cursor/v1/cursor.pb.h"
#include "marquen/norla/virtualdesktop/display/v1/display.pb.h"
#include "virtualdesktop/rpc/status.h"
#include "testing/agent/paint.h"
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
constexpr std::string_view kTrayType = "marquen.norla.virtualdesktop.tray.v1";
constexpr std::string_view kTrayServiceType = "marquen.norla.virtualdesktop.tray.v1.TrayService";
constexpr std::string_view kContentType = "marquen.norla.filetransfer.v1.content";

// What the desktop offers; all but the frame channel (which it opens) are
// opened by the participant. The tray's two types come last: they are
// offered only with `tray`.
constexpr std::array<std::string_view, 15> kOfferedTypes = {
    kDisplayType,     kWindowType,       kCursorType,       kDrawType,
    kFrameType,       kInputType,        kApplicationType,  kApplicationServiceType,
    kNotificationType, kNotificationServiceType, kClipboardChannelType, kDataChannelType,
    kDragChannelType, kTrayType,         kTrayServiceType,
};
// channel_types() cuts this many entries off the end of kOfferedTypes, so it has to match the
// number of tray types there.
constexpr std::size_t kTrayTypes = 2;

constexpr std::string_view kListApplications =
    "/marquen.norla.virtualdesktop.application.v1.ApplicationService/ListApplications";
constexpr std::string_view kLaunchApplication =
    "/marquen.norla.virtualdesktop.application.v1.ApplicationService/LaunchApplication";
constexpr std::string_view kInvokeNotificationAction =
    "/marquen.norla.virtualdesktop.notification.v1.NotificationService/InvokeNotificationAction";
constexpr std::string_view kDismissNotification =
    "/marquen.norla.virtualdesktop.notification.v1.NotificationService/DismissNotification";

// Counted in bytes of UTF-8, not in characters.
constexpr std::size_t kTextLimit = 4096;
// How long a frame channel's first frame waits for the same participant's
// window records to go out first.
constexpr auto kWindowsWait = std::chrono::seconds(2);
// How long a paste waits for the clipboard offer it names to be read, and a
// content channel for its first message.
constexpr auto kPasteWait = std::chrono::seconds(10);
constexpr auto kContentWait = std::chrono::seconds(10);

constexpr std::uint32_t kControlL = 0xFFE3, kControlR = 0xFFE4;
constexpr std::uint32_t kEscape = 0xFF1B;

// Windows above the menu's id come and go through record_.opened and are drawn from record_; the
// ids up to it belong to the scene.
bool is_app_window(std::uint64_t id) { return id > kMenuWindowId && id <= kLastWindowId; }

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
  // An orderly end of the channel arrives as a success that holds nothing, so it is passed on
  // without a log line.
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

// Once the limit is reached new values are dropped and the oldest stay, so a test that waits for
// an entry beyond the limit does not see it.
template <typename T>
void keep(std::vector<T>& list, T value, std::size_t limit = DesktopRecord::kRecordLimit) {
  if (list.size() < limit) list.push_back(std::move(value));
}

// Encodes one code point in one to four bytes. U+20AC takes the third branch: 0xE0 | 2, 0x80 | 2
// and 0x80 | 0x2C give E2 82 AC. Surrogates and values above U+10FFFF are not checked here;
// character_of keeps them out.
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
  // In these two ranges a keysym equals its Latin-1 code point.
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) return keysym;
  // Other Unicode keysyms are the code point plus 0x1000000, so 0x10020AC stands for U+20AC, and
  // the upper bound is U+10FFFF.
  if (keysym >= 0x1000100 && keysym <= 0x110FFFF) {
    const char32_t c = keysym - 0x1000000;
    // Surrogate halves are not characters and have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    return c;
  }
  // The keypad digits lie in a row, so 0xFFB7 gives 0 + 7, the character 7.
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

// Steps back over continuation bytes, those of the form 10xxxxxx, to the lead byte and erases from
// there. For a text ending in C3 A9 the index moves from A9 to C3 and both bytes go. Erasing a
// single byte would leave broken UTF-8 behind.
void erase_last_character(std::string& text) {
  if (text.empty()) return;
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  text.erase(i);
}

// Keeps the last kTextLimit bytes, cut at a character boundary.
void trim_text(std::string& text) {
  if (text.size() <= kTextLimit) return;
  // With 4100 bytes the cut starts at 4. If bytes 4 and 5 are continuation bytes it moves on to 6,
  // so the text kept may be a few bytes shorter than the limit but does not begin inside a
  // character.
  std::size_t cut = text.size() - kTextLimit;
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  text.erase(0, cut);
}

// The text as an HTML fragment, as an editor copies it.
std::string html_of(std::string_view text) {
  std::string out = "<pre>";
  // Quotes need no escaping because the text lands in element content and not in an attribute. The
  // pre element keeps its line breaks.
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out.push_back(c);
    }
  }
  return out + "</pre>";
}

// The formats of a paste or drop that "Pasted and dropped" shows: text,
// HTML and images.
std::vector<std::pair<std::string, std::string>> shown_formats(const std::map<std::string, std::string>& formats) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [type, bytes] : formats) {
    // Parameters are left out of the comparison, so "text/plain;charset=utf-8" counts as
    // text/plain, while the pair that is kept carries the full type. Without a semicolon find
    // gives npos and substr takes the whole string.
    const std::string_view kind = std::string_view(type).substr(0, type.find(';'));
    if (kind == "text/plain" || kind == "text/html" || kind.starts_with("image/")) out.emplace_back(type, bytes);
  }
  return out;
}

// True when a format other than plain text, with or without parameters, is present; false for an
// empty list.
bool has_rich(const std::vector<std::pair<std::string, std::string>>& formats) {
  return std::any_of(formats.begin(), formats.end(), [](const auto& f) { return !f.first.starts_with("text/plain"); });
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

// The failure travels inside the call's result, under the caller's request id, so the channel
// stays open for further calls.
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

// What the channels of one connection share. The window channel sets windows_announced here and
// the draw channel waits for it. The connection is held weakly, so that this entry does not keep
// it alive, and tasks hold the Peer itself by shared_ptr, so it may outlast its place in peers_.
struct Desktop::Peer {
  std::weak_ptr<transport::Connection> connection;
  // Set once the window channel announced the windows to this participant.
  base::WatchSender<bool> windows_announced{false};
  // The notification and window channels of this participant (under the
  // desktop's lock); a window channel once it announced the windows.
  std::vector<transport::ChannelSender> notification_channels;
  std::vector<transport::ChannelSender> window_channels;
};

// The windows a viewer has yet to draw afresh, one bit per window id (a
// peer's requests cannot queue up more than that), whether the text changed
// since it last drew the text window, and its end.
constexpr std::uint32_t window_bit(std::uint64_t id) { return id >= 1 && id <= kLastWindowId ? 1u << id : 0; }
// window_bit shifts by the window id, so this flag and the next stay clear of the window bits only
// while kLastWindowId is below 30.
constexpr std::uint32_t kTextChanged = 1u << 30;
constexpr std::uint32_t kViewerEnded = 1u << 31;

// One per draw channel. Once run_viewer has started, it alone uses the frame channel, the ids and
// the text fields, so they need no lock. Other tasks speak to it only through pending.
struct Desktop::Viewer {
  transport::Channel frames;
  AskedEncodings asked;
  base::WatchReceiver<bool> windows_announced;
  std::uint64_t next_frame_id = 1;
  base::WatchSender<std::uint32_t> pending{0};
  // The last frame that drew the text window, and the text it showed.
  std::uint64_t text_frame = 0;
  // These two must change together: the next text frame is computed as the difference from
  // text_shown and drawn on top of text_frame.
  std::string text_shown;
};

std::shared_ptr<Desktop> Desktop::create(const base::Executor& executor, DesktopOptions options) {
  auto desktop = std::make_shared<Desktop>(PassKey{}, executor, options);
  // The desktop owns the objects that store these callbacks, so a strong pointer in them would
  // form a cycle and keep the desktop alive for good. They are installed here and not in the
  // constructor because a weak_ptr needs the finished shared_ptr.
  std::weak_ptr<Desktop> weak = desktop;
  desktop->drags_->set_on_drop([weak](const std::shared_ptr<transport::Connection>& from, const ReceivedDrop& drop) {
    auto self = weak.lock();
    if (!self) return;
    // A drop that carries a file offer is treated as files alone; its other formats are not shown.
    if (drop.file_offer) {
      base::spawn_detached(self->executor_, receive_files(self, from, *drop.file_offer));
      return;
    }
    if (auto shown = shown_formats(drop.formats); !shown.empty()) self->show_pasted({"Dropped", std::move(shown)});
  });
  desktop->tray_->on_menu_event = [weak](std::int32_t item) {
    if (auto self = weak.lock()) self->tray_menu_chosen(item);
  };
  // The callback reads the text when it is called, so a drag carries what the window holds then.
  // With no text it returns no formats.
  desktop->drags_->set_window_drag_source(kTextWindowId, [weak] {
    std::vector<std::pair<std::string, std::string>> formats;
    auto self = weak.lock();
    if (!self) return formats;
    const std::string text = self->current_text();
    if (!text.empty()) formats = {{"text/plain", text}, {"text/html", html_of(text)}};
    return formats;
  });
  return desktop;
}

// clipboard_ is built from drags_->offered(), and members are initialised in the order of their
// declaration, so drags_ must stay declared ahead of clipboard_.
Desktop::Desktop(PassKey, const base::Executor& executor, DesktopOptions options)
    : executor_(executor), options_(options), scene_(DesktopScene::shared()),
      drags_(DragAgent::create(executor)),
      clipboard_(ClipboardAgent::create(executor, drags_->offered())),
      files_window_(files_window_offer("machine-files-drag")) {
  std::string uris;
  // A text/uri-list ends each entry with CR LF, the last one included.
  for (const auto& f : files_window_files()) uris += "file:///home/tester/Files/" + f.name + "\r\n";
  drags_->set_window_drag(kFilesWindowId, {{"text/uri-list", uris}}, files_window_);
  tray_->menus.emplace(0, tray_menu());
  // Only the starting geometry; configure_pasted moves and resizes it from here on.
  record_.pasted_geometry = *app_window(kPastedWindowId).geometry;
}

// Offers the Files window's files with ids counted from "1". Each caller passes another transfer
// id, because route_content finds the offer of a content channel by that id alone.
std::shared_ptr<testing_agent::FileOfferAgent> Desktop::files_window_offer(std::string transfer_id) {
  auto offer = std::make_shared<testing_agent::FileOfferAgent>(std::move(transfer_id));
  for (std::size_t i = 0; i < files_window_files().size(); ++i) {
    const auto& f = files_window_files()[i];
    offer->add_file(std::to_string(i + 1), "", f.name, f.bytes);
  }
  return offer;
}

std::span<const std::string_view> Desktop::channel_types(bool tray) {
  // With the tray this is all 15 types, without it the first 13.
  return std::span<const std::string_view>(kOfferedTypes).first(kOfferedTypes.size() - (tray ? 0 : kTrayTypes));
}

std::vector<std::shared_ptr<testing_agent::FileOfferAgent>> Desktop::offered_files() const {
  std::vector<std::shared_ptr<testing_agent::FileOfferAgent>> out{files_window_};
  // Either pointer may be null when nothing was copied or dragged, and the same offer may turn up
  // twice, so both cases are filtered out.
  for (auto f : {clipboard_->copied_files(), drags_->drag_out_files()}) {
    if (f && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
  }
  return out;
}

void Desktop::set_file_receivers(FileReceivers receivers) {
  std::lock_guard lock(mu_);
  file_receivers_ = std::move(receivers);
}

// The order matters to answer_call: page tokens are positions in this list, a launch's pid is
// derived from the position, and the first entry stands for the text window that is already open.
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

// Built afresh on each call with the same content. answer_call checks action keys against this
// list, so an action added here is accepted there without further change.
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
  // The pid that answer_call reports for the first application, 4000 + 0 + 1; the tray icon
  // carries it as well.
  n.pid = 4001;
  return n;
}

::marquen::norla::virtualdesktop::tray::v1::TrayIcon Desktop::tray_icon() {
  namespace tv1 = ::marquen::norla::virtualdesktop::tray::v1;
  RgbaImage picture = RgbaImage::filled(16, 16, 0x2040A0FF);
  fill_rect(picture, 4, 4, 8, 8, 0xF8F8F0FF);
  vv1::Image image;
  image.mime_type = "image/png";
  if (auto png = encode_png(picture)) image.data = std::move(*png);
  image.size = vv1::Size{16, 16};
  tv1::TrayIcon icon;
  icon.tray_icon_id = 1;
  icon.item_id = "norla-text";
  icon.title = "Norla text window";
  icon.has_menu = true;
  icon.desktop_file_id = "norla-text.desktop";
  icon.pid = 4001;
  icon.icon.emplace().images.push_back(std::move(image));
  return icon;
}

::marquen::norla::virtualdesktop::tray::v1::GetTrayMenuResponse Desktop::tray_menu() {
  namespace tv1 = ::marquen::norla::virtualdesktop::tray::v1;
  auto entry = [](std::int32_t id, std::string label) {
    tv1::MenuItem m;
    m.menu_item_id = id;
    m.label = std::move(label);
    m.enabled = true;
    m.visible = true;
    return m;
  };
  tv1::GetTrayMenuResponse r;
  r.revision = 1;
  auto& root = r.layout.emplace();
  root.has_submenu = true;
  root.visible = true;
  // These ids come back to tray_menu_chosen, which ignores an id it does not know, so a new entry
  // needs a branch there.
  root.children = {entry(kTrayShowText, "Show the text window"), entry(kTrayClearText, "Clear the text")};
  return r;
}

// Called through the callback that create() puts on tray_. Both actions reach all participants:
// showing sends an activation on each window channel, and clearing marks the text as changed for
// each viewer.
void Desktop::tray_menu_chosen(std::int32_t item) {
  if (item == kTrayShowText) {
    base::log::info(kLog, "the tray menu shows the text window");
    base::spawn_detached(executor_, activate_window(shared_from_this(), kTextWindowId));
  } else if (item == kTrayClearText) {
    base::log::info(kLog, "the tray menu cleared the text");
    change([](DesktopRecord& r) { r.text.clear(); });
    redraw_everywhere(kTextChanged);
  }
}

// Static, with the desktop passed as a shared_ptr, because the coroutine outlives the call that
// spawned it. The senders are copied under the lock and used after it, since a mutex must not be
// held across co_await: other tasks would block, and the coroutine may resume on another thread.
base::Task<void> Desktop::activate_window(std::shared_ptr<Desktop> self, std::uint64_t id) {
  std::vector<transport::ChannelSender> channels;
  {
    std::lock_guard lock(self->mu_);
    for (const auto& [weak, peer] : self->peers_) {
      channels.insert(channels.end(), peer->window_channels.begin(), peer->window_channels.end());
    }
  }
  wv1::ServerMessage m;
  m.set_activate().window_id = id;
  for (const auto& c : channels) (void)co_await send(c, m);
}

// All changes to record_ that tests should notice go through here. f runs under mu_ and must not
// call record(), current_text(), app_record() or open_app(), which lock it again. Waiters are
// woken after the lock is released, so they find it free.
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
  // The subscription comes before the first look, so a change in between is not lost.
  auto changes = changes_.subscribe();
  for (;;) {
    // done gets a copy from record() and therefore runs without the lock.
    if (done(record())) co_return;
    // When changed() reports false no further change will come, so the wait ends although done did
    // not hold; its return alone does not prove the condition.
    if (!co_await changes.changed()) co_return;
  }
}

// Finds or makes the Peer of a connection, so that its window, draw and notification channels
// share one whatever order they open in. Entries of vanished connections are swept out on the way,
// which keeps peers_ from growing. Search and insertion share one lock, so two channels opening
// together cannot make two Peers.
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

// Replays frames on blank canvases to work out what a participant should see. The frames have to
// be given from the first one on and in order, since later draws may build on pixels of earlier
// ones. Draws for a window that DesktopScene::windows() does not list find no canvas and are left
// out. The first draw that fails ends the replay with its frame id in the error.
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

// Offers the channel to one owner after the other: content channels, the clipboard, the drags,
// then the desktop's own types. Nothing returned means it was taken; a channel handed back is
// still undecided, and the caller has to settle it.
std::optional<transport::IncomingChannel> Desktop::serve(transport::IncomingChannel offered) {
  if (offered.channel_type() == kContentType) {
    // The channel is not accepted here, because only its first message tells whether one of the
    // machine's offers is meant.
    base::spawn_detached(executor_, route_content(shared_from_this(), std::move(offered)));
    return std::nullopt;
  }
  auto rest = clipboard_->serve(std::move(offered));
  if (!rest) return std::nullopt;
  rest = drags_->serve(std::move(*rest));
  if (!rest) return std::nullopt;
  auto& incoming = *rest;
  const std::string type = incoming.channel_type();
  const auto served = channel_types(options_.tray);
  // The frame type is on the list for the participant's sake, but the desktop opens that channel
  // itself in serve_draw, so an incoming one is handed back. So are the tray types when the tray
  // is off.
  if (type == kFrameType || std::find(served.begin(), served.end(), type) == served.end()) return rest;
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
  } else if (type == kTrayType) {
    start(publish_tray_icons(std::move(*channel), {tray_icon()}));
  } else if (type == kTrayServiceType) {
    start(serve_tray_service(std::move(*channel), tray_));
  } else {
    // The application and notification services share one call loop, since answer_call goes by the
    // full method name.
    start(serve_service(self, std::move(*channel)));
  }
  return std::nullopt;
}

base::Task<void> Desktop::serve_display(std::shared_ptr<Desktop>, Channel channel) {
  disv1::ServerMessage m;
  auto& display = m.set_display();
  display.size = vv1::Size{1920, 1080};
  display.max_size = vv1::Size{1920, 1080};
  // The work area leaves the lowest 40 of the 1080 rows free.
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

namespace {

// The stacking of the open windows, top first: the application windows
// over the scene's, the latest opened on top.
wv1::ServerMessage stacking_of(const std::vector<std::uint64_t>& opened, bool menu_shown) {
  wv1::ServerMessage stacking;
  auto& ids = stacking.set_stacking().window_ids;
  // opened lists the oldest first, so it is reversed: for windows 5 and 7 opened in that order the
  // result is 7, 5, the menu if shown, the gallery, the text window.
  ids.assign(opened.rbegin(), opened.rend());
  if (menu_shown) ids.push_back(kMenuWindowId);
  ids.insert(ids.end(), {kGalleryWindowId, kTextWindowId});
  return stacking;
}

}  // namespace

base::Task<void> Desktop::serve_window(std::shared_ptr<Desktop> self, Channel channel) {
  // The Peer is the one the draw channel of the same connection uses, which is how run_viewer
  // learns that the windows were announced.
  auto peer = self->peer_for(channel.connection());
  while (auto m = co_await receive<wv1::ClientMessage>(channel)) {
    self->change([&](DesktopRecord& r) { keep(r.window_messages, *m); });
    // The scene's windows do not close on request; the message is recorded and has no further
    // effect.
    if (const auto* close = m->close(); close && is_app_window(close->window_id)) self->close_app(close->window_id);
    if (const auto* configure = m->configure(); configure && configure->window_id == kPastedWindowId) {
      self->configure_pasted(*configure);
    }
    if (!m->has_client_hello()) continue;
    // From now on windows that open are announced here too.
    std::vector<std::uint64_t> opened;
    bool menu_shown = true;
    {
      std::lock_guard lock(self->mu_);
      // Registering the sender and copying the open windows happen under one lock. A window opened
      // around this moment is then in the copy, in a later announcement or in both, but it cannot
      // be missed.
      peer->window_channels.push_back(channel.sender());
      opened = self->record_.opened;
      menu_shown = self->record_.menu_shown;
    }
    // The windows, their stacking (top first) and the end of the list.
    bool sent = true;
    std::vector<wv1::Window> windows = self->scene_->windows();
    if (!menu_shown) std::erase_if(windows, [](const wv1::Window& w) { return w.window_id == kMenuWindowId; });
    for (auto id : opened) windows.push_back(self->app_record(id));
    for (const auto& w : windows) {
      wv1::ServerMessage out;
      out.set_window(w);
      // After a failed send the short circuit skips the remaining ones, and the check below leaves
      // the loop.
      sent = sent && co_await send(channel.sender(), out);
    }
    wv1::ServerMessage ready;
    ready.set_windows_ready();
    sent = sent && co_await send(channel.sender(), stacking_of(opened, menu_shown)) &&
           co_await send(channel.sender(), ready);
    // Leaves by break and not by co_return, so that the sender is still removed from the Peer
    // below.
    if (!sent) break;
    // Set last, because run_viewer takes it as leave to draw windows whose sizes are now known.
    peer->windows_announced.send(true);
  }
  std::lock_guard lock(self->mu_);
  std::erase_if(peer->window_channels, [&](const transport::ChannelSender& s) { return s.id() == channel.id(); });
}

// Tells each window channel that a window opened, changed or went away. Callers update record_
// before they spawn this, so the stacking read here already contains a new window and no longer
// names a destroyed one.
base::Task<void> Desktop::announce_window(std::shared_ptr<Desktop> self, std::uint64_t id, bool destroy) {
  std::vector<transport::ChannelSender> channels;
  std::vector<std::uint64_t> opened;
  bool menu_shown = true;
  {
    std::lock_guard lock(self->mu_);
    for (const auto& [weak, peer] : self->peers_) {
      channels.insert(channels.end(), peer->window_channels.begin(), peer->window_channels.end());
    }
    opened = self->record_.opened;
    menu_shown = self->record_.menu_shown;
  }
  wv1::ServerMessage m;
  if (destroy) {
    m.set_destroy().window_id = id;
  } else {
    m.set_window(self->app_record(id));
  }
  const auto stacking = stacking_of(opened, menu_shown);
  for (const auto& c : channels) {
    // The stacking follows the window record, so that it does not name a window the participant
    // has yet to hear of. A channel whose first send failed is skipped.
    if (co_await send(c, m)) (void)co_await send(c, stacking);
  }
  // Drawn once its record is out, so that the participant knows its size.
  if (!destroy) self->redraw_everywhere(window_bit(id));
}

// Opens a window at most once. If it is already open, its record and place in the stacking stay as
// they are and only its picture is drawn again, which is how new content in an open window shows
// up.
void Desktop::open_app(std::uint64_t id) {
  bool opened = false;
  change([&](DesktopRecord& r) {
    opened = std::find(r.opened.begin(), r.opened.end(), id) == r.opened.end();
    if (opened) r.opened.push_back(id);
  });
  if (!opened) {
    redraw_everywhere(window_bit(id));
    return;
  }
  base::log::info(kLog, "a window opened", {{"window_id", id}, {"title", app_window(id).title}});
  base::spawn_detached(executor_, announce_window(shared_from_this(), id, false));
}

// The record to announce for an application window. Only the pasted window differs from its fixed
// description, as it can be moved and resized. Takes mu_, so it must not be called from inside
// change().
wv1::Window Desktop::app_record(std::uint64_t id) const {
  wv1::Window w = app_window(id);
  if (id == kPastedWindowId) {
    std::lock_guard lock(mu_);
    w.geometry = record_.pasted_geometry;
    w.resize_counter = record_.pasted_resize_counter;
  }
  return w;
}

void Desktop::show_pasted(PastedContent content) {
  // The content is stored before the window opens, so the frame that follows already shows it.
  change([&](DesktopRecord& r) { r.pasted = std::move(content); });
  open_app(kPastedWindowId);
}

void Desktop::configure_pasted(const wv1::WindowConfigure& configure) {
  if (!configure.geometry) return;
  const auto& g = *configure.geometry;
  bool resized = false;
  change([&](DesktopRecord& r) {
    // The participant's wish is clamped to the window's limits, so the size announced afterwards
    // may differ from the one asked for.
    const std::uint32_t width = std::clamp(g.width, kPastedMinWidth, kPastedMaxWidth);
    const std::uint32_t height = std::clamp(g.height, kPastedMinHeight, kPastedMaxHeight);
    resized = width != r.pasted_geometry.width || height != r.pasted_geometry.height;
    r.pasted_geometry = vv1::Rectangle{g.x, g.y, width, height};
    // The counter grows with each resize and catches up with the participant's: at 3, a request
    // carrying 7 gives 7, and one carrying 2 gives 4. A mere move leaves it alone.
    if (resized) r.pasted_resize_counter = std::max(r.pasted_resize_counter + 1, configure.resize_counter);
  });
  // A move is stored for later records but needs neither an announcement nor a new picture.
  if (!resized) return;
  base::log::info(kLog, "a window was resized", {{"window_id", kPastedWindowId}, {"width", g.width}, {"height", g.height}});
  // Its record with the new size goes out first, then its picture at it.
  bool open = false;
  {
    std::lock_guard lock(mu_);
    // A closed window keeps the new geometry in record_, and app_record uses it when the window
    // opens again.
    open = std::find(record_.opened.begin(), record_.opened.end(), kPastedWindowId) != record_.opened.end();
  }
  if (open) base::spawn_detached(executor_, announce_window(shared_from_this(), kPastedWindowId, false));
}

void Desktop::close_app(std::uint64_t id) {
  bool closed = false;
  // A second close of the same window erases nothing, so its destruction is announced once.
  change([&](DesktopRecord& r) { closed = std::erase(r.opened, id) > 0; });
  if (closed) base::spawn_detached(executor_, announce_window(shared_from_this(), id, true));
}

// The text window and the gallery cannot be closed, so they are listed in every case. Sorting
// makes run_viewer draw the windows in order of their ids.
std::vector<std::uint64_t> Desktop::open_windows() const {
  std::vector<std::uint64_t> ids = {kTextWindowId, kGalleryWindowId};
  std::lock_guard lock(mu_);
  if (record_.menu_shown) ids.push_back(kMenuWindowId);
  ids.insert(ids.end(), record_.opened.begin(), record_.opened.end());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Draws the given windows whole into one frame. Windows that closed after they were asked for are
// left out. Application windows are rendered under mu_ because their pictures are made from
// record_, while the scene's windows are drawn after the lock is released, from the text passed
// in.
SceneFrame Desktop::full_frame(std::span<const std::uint64_t> window_ids, const Viewer& viewer,
                               std::string_view text) const {
  std::vector<std::uint64_t> scene_ids;
  struct Picture {
    std::uint64_t id;
    RgbaImage image;
    std::uint64_t resize_counter = kSceneResizeCounter;
  };
  std::vector<Picture> pictures;
  {
    std::lock_guard lock(mu_);
    for (auto id : window_ids) {
      if (!is_app_window(id)) {
        if (id != kMenuWindowId || record_.menu_shown) scene_ids.push_back(id);
      } else if (std::find(record_.opened.begin(), record_.opened.end(), id) == record_.opened.end()) {
        continue;
      } else if (id == kPastedWindowId) {
        pictures.push_back({id,
                            render_pasted(record_.pasted.value_or(PastedContent{}), record_.pasted_geometry.width,
                                          record_.pasted_geometry.height),
                            record_.pasted_resize_counter});
      } else {
        // Any id other than these two is drawn as the list of received files, so a new application
        // window needs a case of its own here.
        pictures.push_back({id, id == kCalculatorWindowId ? Calculator::render(record_.calculator)
                                : id == kFilesWindowId    ? render_files_window()
                                                          : render_received_files(record_.received_files)});
      }
    }
  }
  SceneFrame frame = scene_->full_frame(scene_ids, viewer.asked, text);
  for (const auto& [id, picture, counter] : pictures) {
    auto more = picture_frame(id, picture, viewer.asked, counter);
    // Scene and application pictures share one frame, so that frame must name the references of
    // both.
    frame.references.insert(frame.references.end(), more.references.begin(), more.references.end());
    for (auto& d : more.draws) frame.draws.push_back(std::move(d));
  }
  return frame;
}

base::Task<void> Desktop::serve_draw(std::shared_ptr<Desktop> self, Channel channel) {
  auto first = co_await receive<dv1::ClientMessage>(channel);
  if (!first) co_return;
  self->change([&](DesktopRecord& r) { keep(r.draw_messages, *first); });
  // The hello carries the encodings the participant asked for, and without them no picture can be
  // encoded.
  if (!first->has_hello()) {
    base::log::info(kLog, "the draw channel did not begin with a hello");
    channel.close(transport::ErrorCode::ProtocolViolation);
    co_return;
  }
  // Pictures flow on a second channel, which the desktop opens on the same connection; this one
  // carries only the participant's requests.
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
    // The viewer is listed before its task starts and reads the text. A change from here on either
    // is in the first picture or sets a bit that leads to a later one.
    self->viewers_.push_back(viewer);
  }
  base::spawn_detached(self->executor_, run_viewer(self, viewer));

  while (auto m = co_await receive<dv1::ClientMessage>(channel)) {
    self->change([&](DesktopRecord& r) { keep(r.draw_messages, *m); });
    if (const auto* request = m->frame_request()) {
      // Requests are merged: ten for one window before the viewer gets to it set the same bit and
      // cost one picture. An id out of range gives 0 and has no effect.
      viewer->pending.modify([&](std::uint32_t& v) { v |= window_bit(request->window_id); });
    }
  }
  {
    std::lock_guard lock(self->mu_);
    std::erase(self->viewers_, viewer);
  }
  // Set once the viewer is off the list. run_viewer draws what is still pending and then closes
  // the frame channel.
  viewer->pending.modify([](std::uint32_t& v) { v |= kViewerEnded; });
}

base::Task<void> Desktop::run_viewer(std::shared_ptr<Desktop> self, std::shared_ptr<Viewer> viewer) {
  // Subscribed before the first frame is sent, so that requests arriving during that send still
  // wake the loop.
  auto pending = viewer->pending.subscribe();
  // The first picture follows this participant's window records, so that
  // the participant knows the windows' sizes when the frame arrives.
  (void)co_await base::timeout(kWindowsWait, [](base::WatchReceiver<bool>& announced) -> base::Task<void> {
    while (!announced.peek()) {
      if (!co_await announced.changed()) co_return;
    }
  }(viewer->windows_announced));

  const std::uint64_t first = viewer->next_frame_id;
  viewer->text_frame = first;
  // The text is read once and used both for the first picture and as the baseline of later
  // differences; reading it twice could make the two disagree.
  viewer->text_shown = self->current_text();
  // The first frame holds each open window. The copy frame refers back to it by id, so it can go
  // out only after that frame.
  if (!co_await self->send_frame(*viewer, self->full_frame(self->open_windows(), *viewer, viewer->text_shown)) ||
      !co_await self->send_frame(*viewer, DesktopScene::copy_frame(first))) {
    co_return;
  }
  for (;;) {
    const std::uint32_t state = viewer->pending.get();
    if ((state & ~kViewerEnded) == 0) {
      // The end is looked at only when nothing is left to draw, so requests made before the
      // channel ended are still served.
      if ((state & kViewerEnded) != 0) break;
      (void)co_await pending.changed();
      continue;
    }
    // Whatever was asked for meanwhile is drawn once, window by window.
    std::uint32_t windows = 0;
    // Taking the bits and clearing them is one step, so a bit set in the meantime stays for the
    // next round. The end flag is kept.
    viewer->pending.modify([&](std::uint32_t& v) {
      windows = v & ~kViewerEnded;
      v &= kViewerEnded;
    });
    // Going through the open windows silently drops requests for closed ones.
    for (auto w : self->open_windows()) {
      if ((windows & window_bit(w)) == 0) continue;
      const std::array<std::uint64_t, 1> one = {w};
      // Read before send_frame, which uses this id and raises the counter.
      const std::uint64_t id = viewer->next_frame_id;
      const std::string text = self->current_text();
      if (!co_await self->send_frame(*viewer, self->full_frame(one, *viewer, text))) co_return;
      if (w == kTextWindowId) {
        viewer->text_frame = id;
        viewer->text_shown = text;
      }
      // A full picture of the gallery is followed by its copy frame, as at the start, now based on
      // the frame just sent.
      if (w == kGalleryWindowId && !co_await self->send_frame(*viewer, DesktopScene::copy_frame(id))) co_return;
    }
    // Typing redraws only what changed, on top of the last text frame.
    if ((windows & kTextChanged) != 0 && (windows & window_bit(kTextWindowId)) == 0) {
      std::string text = self->current_text();
      // A letter typed and erased again before this point leaves the text as shown, and no frame
      // is needed.
      if (text == viewer->text_shown) continue;
      const std::uint64_t id = viewer->next_frame_id;
      if (!co_await self->send_frame(*viewer, DesktopScene::text_frame(viewer->text_frame, viewer->text_shown, text,
                                                                       viewer->asked))) {
        co_return;
      }
      // The partial frame becomes the base of the next one, so id and text move on together, and
      // only after the send succeeded.
      viewer->text_frame = id;
      viewer->text_shown = std::move(text);
    }
  }
  viewer->frames.close(transport::ErrorCode::NoError);
}

// Sends one frame as a start, its draws and an end. The frame id is assigned here, also to the
// draws, which were made without knowing it. The id is used up even if a send fails; false then
// tells run_viewer to stop.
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
  // The end carries the number of draws, which lets the receiver check that it has them all.
  end.set_frame_end(dv1::FrameEnd{id, static_cast<std::uint32_t>(sent.draws.size())});
  if (!co_await send(viewer.frames.sender(), end)) co_return false;
  // Recorded only after the whole frame went out, so the list holds no half-sent frames.
  change([&](DesktopRecord& r) { keep(r.frames, std::move(sent), DesktopRecord::kRecordedFrames); });
  co_return true;
}

// Sets the given bits for each viewer. The list is copied under mu_ and the viewers are woken
// after it, so a viewer that reads the text at once does not meet the held lock.
void Desktop::redraw_everywhere(std::uint32_t windows) {
  std::vector<std::shared_ptr<Viewer>> viewers;
  {
    std::lock_guard lock(mu_);
    viewers = viewers_;
  }
  for (const auto& v : viewers) v->pending.modify([&](std::uint32_t& p) { p |= windows; });
}

// Applies one input message, from the ordered channel or a datagram. The whole effect on record_
// happens in one change(), so a test sees the input together with its result. Whatever locks mu_
// itself or sends something is only noted inside and carried out afterwards.
void Desktop::apply_input(const iv1::ClientMessage& message, bool datagram,
                          const std::shared_ptr<transport::Connection>& from) {
  log_input(message, datagram);
  auto clock = base::shared_clock_of(executor_);
  enum class Shortcut { none, paste, copy_text, copy_files } shortcut = Shortcut::none;
  std::optional<std::uint64_t> clipboard_sequence;
  std::uint64_t paste_window = 0;
  std::uint32_t redraw = 0;
  std::string copied;
  bool menu_gone = false;
  change([&](DesktopRecord& r) {
    keep(r.input, ReceivedInput{message, datagram, clock->now()});
    const std::string before = r.text;
    const auto* k = message.key();
    const auto* pressed = message.button();
    // The pop-up goes as pop-ups do: Escape, or a press (on it or elsewhere).
    if (r.menu_shown && ((k && k->pressed && k->keysym == kEscape) || (pressed && pressed->pressed))) {
      // The key or press is not used up by this: a click on the calculator closes the pop-up and
      // also counts as a click there.
      r.menu_shown = false;
      menu_gone = true;
    }
    if (k && (k->keysym == kControlL || k->keysym == kControlR)) {
      control_down_ = k->pressed;
    } else if (k && k->pressed && control_down_) {
      // While Control is held, keys reach neither the text nor the calculator, whether or not they
      // form a shortcut.
      const bool v = k->keysym == 'v' || k->keysym == 'V', c = k->keysym == 'c' || k->keysym == 'C';
      if (v && (k->window_id == kTextWindowId || k->window_id == kPastedWindowId)) {
        shortcut = Shortcut::paste;
        // Names the offer the participant means, which may still be on its way; paste() waits for
        // it.
        clipboard_sequence = k->clipboard_sequence;
        paste_window = k->window_id;
      } else if (c && k->window_id == kTextWindowId) {
        shortcut = Shortcut::copy_text;
        copied = r.text;
      } else if (c && k->window_id == kFilesWindowId) {
        shortcut = Shortcut::copy_files;
      }
    } else if (k && k->pressed && k->window_id == kTextWindowId) {
      if (k->keysym == 0xFF08) {
        erase_last_character(r.text);
      } else if (auto c = character_of(k->keysym)) {
        append_utf8(r.text, *c);
      }
    } else if (k && k->pressed && k->window_id == kCalculatorWindowId) {
      if (calculator_.press(k->keysym)) redraw |= window_bit(kCalculatorWindowId);
    } else if (const auto* t = message.text(); t && t->window_id == kTextWindowId) {
      // Malformed bytes are replaced, because erase_last_character and trim_text rely on the text
      // being valid UTF-8.
      r.text += base::to_utf8_lossy(t->text);
    } else if (const auto* b = message.button();
               b && b->pressed && b->button == 1 && b->window_id == kCalculatorWindowId) {
      if (calculator_.click(b->x, b->y)) redraw |= window_bit(kCalculatorWindowId);
    }
    trim_text(r.text);
    // full_frame draws the calculator from this copy in record_, so it has to follow each input.
    r.calculator = calculator_.display();
    // Comparing the whole text covers typing, erasing and trimming alike. A key that changes
    // nothing, such as erasing in an empty window, causes no redraw.
    if (r.text != before) redraw |= kTextChanged;
  });
  if (redraw != 0) redraw_everywhere(redraw);
  if (menu_gone) {
    base::log::info(kLog, "the pop-up closed");
    // menu_shown is already false in record_, so the stacking sent along no longer lists the
    // pop-up.
    base::spawn_detached(executor_, announce_window(shared_from_this(), kMenuWindowId, true));
  }
  switch (shortcut) {
    case Shortcut::paste:
      base::spawn_detached(executor_, paste(shared_from_this(), from, clipboard_sequence, paste_window));
      break;
    case Shortcut::copy_text: {
      auto picture = encode_png(DesktopScene::render_text_window(copied));
      std::vector<std::pair<std::string, std::string>> formats = {{"text/plain", copied},
                                                                  {"text/html", html_of(copied)}};
      // If the picture cannot be encoded, the copy goes out with text and HTML alone.
      if (picture) formats.emplace_back("image/png", std::string(picture->begin(), picture->end()));
      base::log::info(kLog, "the text window copied its text", {{"bytes", copied.size()}});
      clipboard_->copy(std::move(formats));
      break;
    }
    case Shortcut::copy_files: {
      std::string names;
      for (const auto& f : files_window_files()) names += f.name + "\n";
      base::log::info(kLog, "the Files window copied its files");
      // Each copy is an offer of its own.
      std::uint64_t copy = 0;
      {
        std::lock_guard lock(mu_);
        copy = next_copy_++;
      }
      // The number makes the transfer id unique, so a content channel that still names an earlier
      // copy is not answered with this one.
      clipboard_->copy({{"text/plain", names}}, files_window_offer("machine-files-copy-" + std::to_string(copy)));
      break;
    }
    case Shortcut::none:
      break;
  }
}

base::Task<void> Desktop::paste(std::shared_ptr<Desktop> self, std::shared_ptr<transport::Connection> from,
                                std::optional<std::uint64_t> sequence, std::uint64_t window) {
  // The offer the key names, once every format of it is read.
  auto named = [sequence](const std::vector<ReceivedClipboard>& all) -> const ReceivedClipboard* {
    // Searches from the newest offer back. Without a sequence the latest offer is taken; with one,
    // the latest that carries it, as different participants may use the same numbers.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!sequence || it->sequence == *sequence) return &*it;
    }
    return nullptr;
  };
  (void)co_await base::timeout(kPasteWait, self->clipboard_->wait_until([&](const auto& all) {
    const auto* offer = named(all);
    return offer && offer->complete();
  }));
  // Looked up again after the wait, which may have run out: an offer that was only partly read is
  // then used with the formats it has. The copy must stay alive as long as offer, which points
  // into it.
  const auto all = self->clipboard_->received();
  const auto* offer = named(all);
  if (!offer) {
    base::log::info(kLog, "a paste found nothing on the clipboard");
    co_return;
  }
  // Files take precedence, and the other formats of such an offer are not pasted.
  if (offer->file_offer) {
    co_await receive_files(self, std::move(from), *offer->file_offer);
    co_return;
  }
  auto shown = shown_formats(offer->formats);
  // A paste into the text window that holds more than plain text does both: it is shown in the
  // pasted window, and its text is added below. A paste into the pasted window is only shown.
  if (window == kPastedWindowId || has_rich(shown)) {
    base::log::info(kLog, "a paste is shown", {{"formats", shown.size()}});
    self->show_pasted({"Pasted", std::move(shown)});
    if (window == kPastedWindowId) co_return;
  }
  auto text = offer->formats.find("text/plain");
  if (text == offer->formats.end()) {
    base::log::info(kLog, "a paste found no text", {{"sequence", offer->sequence}});
    co_return;
  }
  std::string pasted = base::to_utf8_lossy(text->second);
  // Line ends of CR LF become a single LF, the character that the Return key adds as well.
  std::erase(pasted, '\r');
  base::log::info(kLog, "the text window pasted", {{"bytes", pasted.size()}});
  bool changed = false;
  self->change([&](DesktopRecord& r) {
    const std::string before = r.text;
    r.text += pasted;
    trim_text(r.text);
    // If trimming or an empty paste leaves the text as it was, nothing is drawn.
    changed = r.text != before;
  });
  if (changed) self->redraw_everywhere(kTextChanged);
}

base::Task<void> Desktop::receive_files(std::shared_ptr<Desktop> self, std::shared_ptr<transport::Connection> from,
                                        ftv1::FileTransferOffer offer) {
  FileReceivers receivers;
  {
    std::lock_guard lock(self->mu_);
    // The callback is copied under the lock and called without it, so it may use the desktop
    // itself.
    receivers = self->file_receivers_;
  }
  // Null either because no callback was set or because it has no receiver for this connection; in
  // both cases the offer is dropped with a log line.
  auto files = receivers ? receivers(from) : nullptr;
  if (!files) {
    base::log::info(kLog, "offered files have nowhere to go", {{"transfer_id", offer.transfer_id}});
    co_return;
  }
  auto received = co_await files->receive_offer(offer);
  if (received.failure) {
    base::log::info(kLog, "offered files were not received",
                    {{"transfer_id", offer.transfer_id}, {"error", received.failure->message}});
  }
  // A failure does not discard the files that did arrive: they are still recorded and shown, and
  // only an empty result ends here.
  if (received.files.empty()) co_return;
  self->change([&](DesktopRecord& r) {
    for (const auto& [path, file] : received.files) {
      base::log::info(kLog, "a file was received", {{"path", path}, {"size", file.size}, {"sha256", file.sha256_hex}});
      keep(r.received_files, ReceivedRow{path, file.size, file.sha256_hex});
    }
  });
  // Opened after the rows are stored, so the picture contains them. If the window is already open,
  // this redraws it.
  self->open_app(kReceivedWindowId);
}

base::Task<void> Desktop::route_content(std::shared_ptr<Desktop> self, transport::IncomingChannel incoming) {
  // The first message is read while the channel is still undecided, so it can be refused or handed
  // on whole. The time limit keeps a silent channel from waiting for ever.
  auto first = co_await base::timeout(kContentWait, incoming.wait_first_message());
  std::optional<ftv1::FileContentRequest> request;
  if (first && *first) {
    if (auto decoded = ftv1::FileContentRequest::decode(**first)) request = std::move(*decoded);
  }
  if (request) {
    // The first offer that knows the transfer id takes the channel, which is why ids must differ
    // between offers.
    for (const auto& files : self->offered_files()) {
      if (!files->offers(request->transfer_id)) continue;
      (void)files->serve_content_channel(std::move(incoming), self->executor_);
      co_return;
    }
    base::log::info(kLog, "a content channel names no offer of the machine", {{"transfer_id", request->transfer_id}});
  }
  // Reached when the first message did not come in time, did not decode or named an unknown
  // transfer.
  incoming.refuse(transport::OpenFailureReason::AdministrativelyProhibited);
}

base::Task<void> Desktop::serve_input(std::shared_ptr<Desktop> self, Channel channel) {
  // Motions arrive as datagrams, read by a task of their own.
  auto receiver = channel.take_receiver();
  // Receiver and sender are taken out first, because the channel itself moves into the datagram
  // task on the next line.
  auto sender = channel.sender();
  base::spawn_detached(self->executor_, serve_input_datagrams(self, std::move(channel)));

  iv1::ServerMessage state;
  // Announces the text window as ready for text input, with the place of its cursor.
  auto& s = state.set_text_input_state();
  s.window_id = kTextWindowId;
  s.enabled = true;
  s.cursor_rectangle = vv1::Rectangle{10, 36, 2, 18};
  s.resize_counter = kSceneResizeCounter;
  s.input_context_id = "norla-text-1";
  s.focus_serial = 1;
  (void)co_await send(sender, state);

  // Ordered input and datagrams are handled by two tasks at once. apply_input changes the state
  // under mu_, so single messages do not mix, but the order between the two streams is not fixed.
  while (auto m = co_await receive<iv1::ClientMessage>(receiver, sender, kInputType)) {
    self->apply_input(*m, false, sender.connection());
  }
}

base::Task<void> Desktop::serve_input_datagrams(std::shared_ptr<Desktop> self, Channel channel) {
  while (auto datagram = co_await channel.receive_datagram()) {
    auto motion = iv1::PointerMotion::decode(*datagram);
    if (!motion) {
      base::log::info(kLog, "a motion datagram that does not decode", {{"error", motion.error().text()}});
      // A broken datagram is skipped and the channel goes on, whereas a malformed message on the
      // ordered side closes it.
      continue;
    }
    iv1::ClientMessage m;
    // Wrapped as an ordinary client message, so that both paths share apply_input and the same
    // record.
    m.set_motion(std::move(*motion));
    self->apply_input(m, true, channel.connection());
  }
}

base::Task<void> Desktop::serve_application(std::shared_ptr<Desktop>, Channel channel) {
  av1::ServerMessage m;
  auto& menu = m.set_application_menu();
  menu.revision = 1;
  av1::Menu root;
  root.display_name = "Applications";
  // The menu is flat and holds only ids, in the order of applications(); names and comments come
  // from ListApplications.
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
    // Listed so that serve_service can report a dismissal here, whichever participant made it.
    peer->notification_channels.push_back(channel.sender());
  }
  nv1::ServerMessage m;
  // Each newly opened channel gets the notification, even if it was dismissed before, since its
  // dismissal is not remembered.
  m.set_notification(notification());
  if (co_await send(channel.sender(), m)) co_await until_end(channel);
  std::lock_guard lock(self->mu_);
  std::erase_if(peer->notification_channels,
                [&](const transport::ChannelSender& s) { return s.id() == channel.id(); });
}

// Answers one call by its method name. Nothing returned means that no answer is to be sent.
// dismissed is set only when a dismissal succeeded, and the caller then tells the listeners.
// Requests that decode are recorded before they are checked, so tests also see the ones that are
// refused.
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
      // from_chars stops at the first character that is not a digit, so the end is compared as
      // well and "3x" is refused. Offset 0 and offsets past the list are refused because no
      // response hands them out.
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), offset);
      if (ec != std::errc() || end != t.data() + t.size() || offset == 0 || offset >= apps.size()) {
        return error_result(id, rpc::RpcCode::InvalidArgument, "INVALID_PAGE_TOKEN", "the page token is not known");
      }
    }
    // At least one entry per page, or the paging would not advance. The request can lower the size
    // but not raise it.
    std::size_t size = std::max<std::uint32_t>(1, options_.applications_page_size);
    if (request->page_size != 0) size = std::min<std::size_t>(size, request->page_size);
    size = std::min(size, apps.size() - offset);
    av1::ListApplicationsResponse response;
    response.applications.assign(apps.begin() + static_cast<std::ptrdiff_t>(offset),
                                 apps.begin() + static_cast<std::ptrdiff_t>(offset + size));
    // The token is the position of the next entry. With a page size of 3 and seven applications
    // the calls start at 0, 3 and 6, and the last page holds one entry and no token.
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
      // Raised under the lock for each launch, also for one that fails or stays unanswered, so
      // startup ids do not repeat.
      launch = next_launch_++;
    });
    // With answer_launch off the call is recorded and then left hanging, which lets a test watch
    // how a participant deals with silence.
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
    // The first application is the text window, which is open already, so only its id is reported.
    if (it == apps.begin()) response.window_id = kTextWindowId;
    // Only the calculator and the Files window open on a launch. For the remaining applications
    // the response names no window.
    for (auto window : {kCalculatorWindowId, kFilesWindowId}) {
      if (app_window(window).desktop_file_id == it->desktop_file_id) {
        open_app(window);
        response.window_id = window;
      }
    }
    // Derived from the position in the list: the Calculator at index 1 gets 4000 + 1 + 1 = 4002.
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
    // Both the id and the action key must belong to the notification; either one wrong gives the
    // same error.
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
    // Left unset on each error path, so listeners hear only of a dismissal that was accepted.
    dismissed = request->notification_id;
    return payload_result(id, nv1::DismissNotificationResponse{1});
  }
  return error_result(id, rpc::RpcCode::Unimplemented, "UNKNOWN_METHOD", call.method);
}

// Serves the calls of one service channel one after the other, so answers leave in the order of
// the calls.
base::Task<void> Desktop::serve_service(std::shared_ptr<Desktop> self, Channel channel) {
  while (auto m = co_await receive<rv1::ClientMessage>(channel)) {
    const auto* call = m->call();
    if (call == nullptr) continue;  // a cancel: every answer goes out at once anyway
    std::optional<std::uint64_t> dismissed;
    auto result = self->answer_call(*call, dismissed);
    // An empty result, from a launch that is to stay unanswered, sends nothing and keeps the loop
    // running.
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
      // Sent after the caller has its answer and to the notification channels of all participants,
      // so the notification disappears everywhere. A listener whose send fails does not hold up
      // the rest.
      for (const auto& l : listeners) (void)co_await send(l, closed);
    }
  }
}

}  // namespace norla::testing::agent
