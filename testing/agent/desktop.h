#pragma once

// The agent stand-in's seamless desktop: it serves the display, window,
// draw, cursor, input, application and notification channels a seamless
// participant opens, and the application and notification services.
//
// How to use it:
// - In-process with our transport: make one with Desktop::create and hand
//   it every channel the participant opens on the answering connection
//   (`serve`); it opens a frame channel of its own on that connection once
//   the participant sent its draw hello.
// - Through the agent stand-in: set AgentOptions::desktop; the agent then
//   routes these channel types to the desktop, grants them in its session
//   hello (and withholds the other seamless types it does not serve), and
//   Agent::desktop() gives the desktop. `norla-standins` starts it so.
//
// What it shows is DesktopScene (desktop_scene.h): on the window channel's
// hello it announces the three windows and the end of the list; on the draw
// hello it sends, on its frame channel, frame 1 (a full picture of the three
// windows, the text window showing the current text) and frame 2 (the
// gallery's copy draw, exact on frame 1). Later frames, numbered on from
// there per frame channel: after a change of the text, what changed in the
// text window (DesktopScene::text_frame); after a FrameRequest, a full
// picture of that window (and for the gallery a copy frame exact on it).
// Changes and requests that come in while a frame goes out are drawn once,
// in window order. Every full picture references frame 0. Every participant
// sees the same desktop and text.
//
// Application windows (desktop_apps.h) open later, for every participant:
// Calculator and Files when they are launched, "Received files" once files
// arrive, "Pasted and dropped" once a paste or drop brings HTML, an image or
// (dropped, or pasted into it) text. Each is announced on the window
// channels, drawn whole as one picture after every change, and taken away
// when a participant closes it. "Pasted and dropped" can be resized: a
// configure with a new size is announced back under the participant's
// resize counter and drawn at that size.
//
// The pop-up ("Open", "Quit") goes, for every participant, at the first
// Escape or pointer press the desktop gets (a participant sends Escape when
// the pointer goes to a window of its own while a pop-up shows).
//
// On the other channels, as each opens: the display (1920 x 1080, work area
// 1920 x 1040), the cursor "default", the text window's TextInputState on
// the input channel, an ApplicationMenu naming applications() on the
// application channel, and notification() on the notification channel
// (DismissNotification of it sends NotificationClosed there). The services
// list applications() in pages of applications_page_size (page tokens are
// decimal offsets), launch the listed ones (NotFound otherwise, or no answer
// at all without answer_launch) and take the notification's seven actions.
// With `tray`, the tray channel reports one icon with a menu (tray_icon(),
// tray_menu()) and its service answers from that menu; choosing "Show the
// text window" activates that window, "Clear the text" empties it.
//
// The text window takes key presses (KeyInput, pressed) addressed to it:
// keysyms of printable characters (Latin-1 and 0x1000000 + code point) are
// added, BackSpace (0xFF08) takes the last character away, Return (0xFF0D)
// and keypad Enter (0xFF8D) start a line; TextCommit text for it is added as
// it is. The text keeps its last 4096 bytes. While Control is held, keys add
// nothing: Ctrl+V pastes the session clipboard (the offer the key names by
// its clipboard_sequence, else the latest): its "text/plain" is added, or
// its files are received, and HTML or an image it holds is shown in "Pasted
// and dropped" (Ctrl+V there shows text too); Ctrl+C copies the text as
// "text/plain", as HTML ("text/html") and its picture as "image/png". A
// press there drags the text out as text and HTML (unless a test set a drag
// of its own). The calculator takes its keys and clicks; Ctrl+C in Files
// copies its files, and a press in Files drags them out. Files a
// participant drops or pastes are received through the file receivers
// (set_file_receivers), verified and listed in "Received files"; other
// drops are shown in "Pasted and dropped".
//
// What it received is in the record (`record`, `wait_until`); every input
// message is also logged ("input received", target norla_testing::agent;
// motions at debug). `expected_canvases` turns the recorded frames into the
// canvases a participant must show (reference_canvas.h), and image_codecs.h
// has plain decoders for checking single draws.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/task.h"
#include "base/watch.h"
#include "marquen/norla/rpc/v1/rpc.pb.h"
#include "marquen/norla/virtualdesktop/application/v1/application.pb.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"
#include "marquen/norla/virtualdesktop/input/v1/input.pb.h"
#include "marquen/norla/virtualdesktop/notification/v1/notification.pb.h"
#include "marquen/norla/virtualdesktop/window/v1/window.pb.h"
#include "marquen/norla/virtualdesktop/tray/v1/tray.pb.h"
#include "testing/agent/clipboard_agent.h"
#include "testing/agent/desktop_apps.h"
#include "testing/agent/desktop_scene.h"
#include "testing/agent/drag_agent.h"
#include "testing/agent/file_transfer_agent.h"
#include "testing/agent/reference_canvas.h"
#include "testing/agent/tray_agent.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

namespace av1 = ::marquen::norla::virtualdesktop::application::v1;
namespace vv1 = ::marquen::norla::virtualdesktop::v1;
namespace iv1 = ::marquen::norla::virtualdesktop::input::v1;
namespace nv1 = ::marquen::norla::virtualdesktop::notification::v1;

struct DesktopOptions {
  // False: LaunchApplication calls are taken and never answered, so the
  // caller's deadline runs out.
  bool answer_launch = true;
  // The most applications one ListApplications page holds (never more than
  // the call asks for).
  std::uint32_t applications_page_size = 3;
  // Serves the remote tray: one icon with a menu.
  bool tray = false;
};

// The notification the desktop raises on every notification channel as it
// opens: id 1, actions "open" and "later".
inline constexpr std::uint64_t kNotificationId = 1;
// The items of the tray icon's menu.
inline constexpr std::int32_t kTrayShowText = 1;
inline constexpr std::int32_t kTrayClearText = 2;

// One input message as it arrived: ordered input as the input channel's
// client message, a motion datagram as that message's `motion` member.
struct ReceivedInput {
  iv1::ClientMessage message;
  bool datagram = false;
  base::Clock::time_point at;  // on the agent's clock
};

// One frame as it went out on a frame channel.
struct SentFrame {
  std::uint64_t frame_id = 0;
  std::vector<dv1::FrameReference> references;
  std::vector<dv1::WindowDraw> draws;
};

// What the desktop received and sent, in order. Each list keeps its first
// kRecordLimit entries (frames: the first kRecordedFrames).
struct DesktopRecord {
  static constexpr std::size_t kRecordLimit = 65536;
  static constexpr std::size_t kRecordedFrames = 64;

  std::vector<ReceivedInput> input;
  std::vector<wv1::ClientMessage> window_messages;
  std::vector<dv1::ClientMessage> draw_messages;  // hellos, completions, frame requests, flags
  std::vector<SentFrame> frames;                  // of every frame channel together
  std::vector<av1::ListApplicationsRequest> listings;
  std::vector<std::string> launches;  // each LaunchApplication's desktop_file_id, answered or not
  std::vector<nv1::InvokeNotificationActionRequest> invoked;
  std::vector<std::uint64_t> dismissed;
  std::string text;  // what the text window shows (UTF-8)
  std::vector<std::uint64_t> opened;  // the application windows open now, in the order they opened
  std::string calculator = "0";       // what the calculator shows
  std::vector<ReceivedRow> received_files;  // every file received, in order
  bool menu_shown = true;                   // the pop-up, until Escape or a press
  std::optional<PastedContent> pasted;      // what "Pasted and dropped" shows
  vv1::Rectangle pasted_geometry;           // where "Pasted and dropped" is, and its size
  std::uint64_t pasted_resize_counter = kSceneResizeCounter;
};

class Desktop final : public std::enable_shared_from_this<Desktop> {
  struct PassKey {};

 public:
  static std::shared_ptr<Desktop> create(const base::Executor& executor, DesktopOptions options = {});
  Desktop(PassKey, const base::Executor& executor, DesktopOptions options);

  // The channel types it offers: the ones it serves and the frame channel
  // type, which it opens itself; the tray's with `tray`.
  static std::span<const std::string_view> channel_types(bool tray = false);
  // The applications it lists, in order.
  static const std::vector<av1::Application>& applications();
  // The notification it raises.
  static nv1::Notification notification();
  // The tray icon it reports with `tray`, and the icon's menu.
  static ::marquen::norla::virtualdesktop::tray::v1::TrayIcon tray_icon();
  static ::marquen::norla::virtualdesktop::tray::v1::GetTrayMenuResponse tray_menu();

  // The canvases a participant must hold after presenting `frames` in
  // order (as the record keeps them, for one participant), by window id,
  // each of its window's size and zero where nothing was drawn.
  static base::Result<std::map<std::uint64_t, RgbaImage>, std::string> expected_canvases(
      std::span<const SentFrame> frames);

  // Accepts and serves a channel the participant opened when its type is
  // one it serves; hands any other (a frame channel included) back undecided.
  std::optional<virtualdesktop::transport::IncomingChannel> serve(virtualdesktop::transport::IncomingChannel incoming);

  // The machine's clipboard, shared by every participant.
  const std::shared_ptr<ClipboardAgent>& clipboard() const { return clipboard_; }
  // The machine's drags in and out of its windows.
  const std::shared_ptr<DragAgent>& drags() const { return drags_; }
  // The machine's files offered by copies and drags: the Files window's and
  // those a test set on the clipboard or the drags.
  std::vector<std::shared_ptr<testing_agent::FileOfferAgent>> offered_files() const;
  // Where the files a participant offers are received, by the connection
  // they were offered on.
  using FileReceivers =
      std::function<std::shared_ptr<FileTransferAgent>(const std::shared_ptr<virtualdesktop::transport::Connection>&)>;
  void set_file_receivers(FileReceivers receivers);

  // A copy of the record.
  DesktopRecord record() const;
  // Until `done` holds for the record, looked at after every change; the
  // caller bounds the wait.
  base::Task<void> wait_until(std::function<bool(const DesktopRecord&)> done) const;

 private:
  struct Peer;
  struct Viewer;

  std::shared_ptr<Peer> peer_for(const std::shared_ptr<virtualdesktop::transport::Connection>& connection);
  // Changes the record under the lock and wakes the waiters.
  template <typename F>
  void change(F&& f);
  std::string current_text() const;
  void apply_input(const iv1::ClientMessage& message, bool datagram,
                   const std::shared_ptr<virtualdesktop::transport::Connection>& from);
  // Marks windows (window bits) for every viewer to draw again.
  void redraw_everywhere(std::uint32_t windows);
  // The windows open now: the scene's and the application windows.
  std::vector<std::uint64_t> open_windows() const;
  // The record of an application window as it is now.
  wv1::Window app_record(std::uint64_t id) const;
  // Shows what a paste or drop brought in "Pasted and dropped".
  void show_pasted(PastedContent content);
  // A configure of "Pasted and dropped": a new size is taken (within its
  // limits) and announced under the participant's resize counter.
  void configure_pasted(const wv1::WindowConfigure& configure);
  // A full picture of the given open windows (ascending ids) for `viewer`.
  SceneFrame full_frame(std::span<const std::uint64_t> window_ids, const Viewer& viewer, std::string_view text) const;
  // The Files window's files as an offer under `transfer_id`.
  static std::shared_ptr<testing_agent::FileOfferAgent> files_window_offer(std::string transfer_id);
  // Opens an application window for every participant, or draws it again
  // when it is open.
  void open_app(std::uint64_t id);
  void close_app(std::uint64_t id);
  void tray_menu_chosen(std::int32_t item);
  // Tells every participant that the window took the activation.
  static base::Task<void> activate_window(std::shared_ptr<Desktop> self, std::uint64_t id);
  // Serves a content channel to the offer agent that gave out the transfer
  // id its first message names.
  static base::Task<void> route_content(std::shared_ptr<Desktop> self,
                                        virtualdesktop::transport::IncomingChannel incoming);
  static base::Task<void> announce_window(std::shared_ptr<Desktop> self, std::uint64_t id, bool destroy);
  static base::Task<void> paste(std::shared_ptr<Desktop> self,
                                std::shared_ptr<virtualdesktop::transport::Connection> from,
                                std::optional<std::uint64_t> sequence, std::uint64_t window);
  static base::Task<void> receive_files(std::shared_ptr<Desktop> self,
                                        std::shared_ptr<virtualdesktop::transport::Connection> from,
                                        ::marquen::norla::filetransfer::v1::FileTransferOffer offer);

  // The servers of the channels, each a task that holds the desktop.
  using Channel = virtualdesktop::transport::Channel;
  static base::Task<void> serve_display(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_cursor(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_window(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_draw(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_input(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_input_datagrams(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_application(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_notification(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> serve_service(std::shared_ptr<Desktop> self, Channel channel);
  static base::Task<void> run_viewer(std::shared_ptr<Desktop> self, std::shared_ptr<Viewer> viewer);
  base::Task<bool> send_frame(Viewer& viewer, SceneFrame frame);
  // The result of one call, or nothing when it is left unanswered; a
  // dismissed notification is named in `dismissed`.
  std::optional<::marquen::norla::rpc::v1::CallResult> answer_call(const ::marquen::norla::rpc::v1::Call& call,
                                                                   std::optional<std::uint64_t>& dismissed);

  const base::Executor executor_;
  const DesktopOptions options_;
  const std::shared_ptr<const DesktopScene> scene_;
  const std::shared_ptr<DragAgent> drags_;
  const std::shared_ptr<ClipboardAgent> clipboard_;
  const std::shared_ptr<testing_agent::FileOfferAgent> files_window_;  // of the Files window's drags
  const std::shared_ptr<TrayMachine> tray_ = std::make_shared<TrayMachine>();

  mutable std::mutex mu_;
  DesktopRecord record_;
  base::WatchSender<std::uint64_t> changes_{0};
  std::vector<std::pair<std::weak_ptr<virtualdesktop::transport::Connection>, std::shared_ptr<Peer>>> peers_;
  // The viewer of each frame channel.
  std::vector<std::shared_ptr<Viewer>> viewers_;
  std::uint64_t next_launch_ = 1;
  std::uint64_t next_copy_ = 1;
  Calculator calculator_;
  bool control_down_ = false;
  FileReceivers file_receivers_;
};

}  // namespace norla::testing::agent
