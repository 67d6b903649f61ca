// The agent stand-in's desktop driven from a participant's transport
// connection over an in-memory link, in virtual time: what it announces,
// the frames it draws, the input it records and the services it answers.

#include "testing/agent/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/race.h"
#include "base/testing/log_capture.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/serve/serve_data.h"
#include "base/testing/test_runtime.h"
#include "marquen/norla/virtualdesktop/cursor/v1/cursor.pb.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "marquen/norla/virtualdesktop/display/v1/display.pb.h"
#include "testing/agent/fixed_formats.h"
#include "virtualdesktop/rpc/client.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace norla::testing::agent {
namespace {

using namespace std::chrono_literals;
using base::testing::TestRuntime;
namespace transport = virtualdesktop::transport;
namespace rpc = virtualdesktop::rpc;
namespace tt = transport::testing;
namespace cv1 = ::marquen::norla::virtualdesktop::cursor::v1;
namespace disv1 = ::marquen::norla::virtualdesktop::display::v1;
namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;
namespace tv1 = ::marquen::norla::virtualdesktop::tray::v1;
namespace data = ::desktop::session::data;

// Both prefixes end in a slash, so a test appends the method name to get the full call path.
// Without its leading and trailing slash the same string is the type of the channel that
// service_client opens.
constexpr std::string_view kApplicationService = "/marquen.norla.virtualdesktop.application.v1.ApplicationService/";
constexpr std::string_view kNotificationService =
    "/marquen.norla.virtualdesktop.notification.v1.NotificationService/";

// The agent's side of the connection: every channel the participant opens
// goes to the desktop; what it does not serve is refused.
base::Task<void> serve_agent_events(base::Receiver<transport::ConnectionEvent> events,
                                    std::shared_ptr<Desktop> desktop) {
  // The loop ends when the receiver has nothing more to give. The desktop is held by value in the
  // coroutine, so it stays alive while this detached task runs, whatever the fixture does with its
  // own pointer.
  while (auto event = co_await events.recv()) {
    if (auto* incoming = std::get_if<transport::IncomingChannel>(&*event)) {
      // The channel is moved into serve, so the refusal has to go through the one serve hands
      // back; incoming is already moved from. ChannelsItDoesNotServeAreHandedBack reads this very
      // reason in the participant's error text.
      if (auto rest = desktop->serve(std::move(*incoming))) {
        rest->refuse(transport::OpenFailureReason::AdministrativelyProhibited);
      }
    }
  }
}

// The pixels an image draw carries, decoded as a participant decodes them.
RgbaImage decoded(const dv1::WindowDraw& d) {
  switch (d.encoding) {
    case dv1::Encoding::Raw: {
      // When scaled_size is set, it is the size of the pixels in the data, while width and height
      // are the rectangle they cover. A 16 x 16 tile shown at 32 x 32 has 16 * 16 * 4 = 1024
      // bytes, so building the image with width 32 would not match its pixels.
      const std::uint32_t w = d.scaled_size ? d.scaled_size->width : d.width;
      const std::uint32_t h = d.scaled_size ? d.scaled_size->height : d.height;
      return RgbaImage{w, h, d.data.to_vector()};
    }
    case dv1::Encoding::Png:
      // An image that cannot be decoded becomes an empty one. Compared with a real source picture
      // its size differs, so largest_difference answers 256 and the check fails there instead of
      // on a dereference.
      return decode_png(d.data).value_or(RgbaImage{});
    case dv1::Encoding::Jpeg:
      return decode_jpeg(d.data).value_or(RgbaImage{});
    case dv1::Encoding::Webp:
      return decode_webp(d.data).value_or(RgbaImage{});
    default:
      return {};
  }
}

int largest_difference(const RgbaImage& a, const RgbaImage& b) {
  // Two 8-bit channels differ by at most 255, so 256 marks pictures of different shape and lies
  // above whatever tolerance a caller picks for lossy images. The check also keeps the loop below
  // from reading past the end of b.
  if (a.width != b.width || a.height != b.height || a.pixels.size() != b.pixels.size()) return 256;
  int most = 0;
  // The bytes are promoted to int before the subtraction, so 3 - 5 is -2 and counts as 2 rather
  // than wrapping round.
  for (std::size_t i = 0; i < a.pixels.size(); ++i) most = std::max(most, std::abs(a.pixels[i] - b.pixels[i]));
  return most;
}

// The order of the encodings is kept as given. The test of the first frames compares the encoded
// message byte for byte, so sorting them here would break it.
dv1::ClientMessage draw_hello(std::vector<dv1::Encoding> encodings) {
  dv1::ClientMessage m;
  m.set_hello().encodings = std::move(encodings);
  return m;
}

// A frame gathered from its separate messages by next_frame. The draw count in the end message is
// not checked while gathering; tests compare it with the draws themselves.
struct ReceivedFrame {
  dv1::FrameStart start;
  std::vector<dv1::WindowDraw> draws;
  dv1::FrameEnd end;
};

// Joins a participant connection and an agent connection by a loopback link, with the desktop
// serving the agent's end. Tests act as the participant: they open channels and send messages,
// then read the answers or look into the desktop's record. The helpers run the event loop
// themselves, so a test body stays ordinary sequential code although both ends are coroutines on
// the same runtime.
class DesktopTest : public ::testing::Test {
 protected:
  // The desktop's serving task is spawned before the link joins the two ends, so a receiver is in
  // place for what the participant opens. Fixtures that need other behaviour pass their own
  // options through this constructor.
  explicit DesktopTest(DesktopOptions options = {}) {
    auto ex = rt_.executor();
    auto [client, client_events] = tt::make_connection(ex, transport::kParticipantRole);
    auto [agent, agent_events] = tt::make_connection(ex, transport::kAnsweringRole);
    client_ = client;
    agent_ = agent;
    client_events_ = tt::relay_events(ex, std::move(client_events), agent_);
    desktop_ = Desktop::create(ex, options);
    base::spawn_detached(ex, serve_agent_events(std::move(agent_events), desktop_));
    link_ = *tt::LoopbackLink::connect(ex, client_, agent_, 1);
  }
  // Closing both ends and running until idle lets the detached tasks notice the close and finish
  // while the members they use still exist; the data-serving task, for one, holds a reference to
  // client_events_.
  ~DesktopTest() override {
    client_->close(transport::TransportError::connection_closed());
    agent_->close(transport::TransportError::connection_closed());
    rt_.run_until_idle();
  }

  // Opening succeeds locally before the agent has decided: a refused channel is still returned
  // here and reports the refusal at its first receive. Running until idle lets the desktop act on
  // the opening before the test goes on.
  transport::Channel open(std::string_view type) {
    auto channel = client_->open_channel(type);
    EXPECT_TRUE(channel);
    rt_.run_until_idle();
    return std::move(*channel);
  }

  template <typename M>
  void send(transport::Channel& channel, const M& m) {
    // The outer result says whether the task ran, the inner one whether the message was sent. A
    // failed ASSERT leaves just this helper, so the test itself goes on to its next statement.
    auto sent = rt_.run(transport::send_message(channel.sender(), m));
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error().text() : "task failed");
  }

  // `real_work` waits in real time, as wait_until does.
  template <typename M>
  std::optional<M> next(transport::Channel& channel, bool real_work = false) {
    // The 10 seconds are virtual time by default, so waiting for a message that does not come
    // costs hardly any real time.
    auto receive = base::timeout(10s, transport::receive_decoded<M>(channel.receiver()));
    // With the virtual clock frozen, the timeout above cannot jump to its end while a worker
    // thread is busy. The run gets a limit of 20 seconds of its own instead.
    auto got = real_work ? rt_.run(std::move(receive), TestRuntime::Time::frozen, std::chrono::seconds(20))
                         : rt_.run(std::move(receive));
    // The message sits under four layers, tested from the outside in so that none is dereferenced
    // before it is known to hold something. A failed task, a timeout, a channel error and a closed
    // channel all come out as nullopt, so a caller cannot tell them apart.
    if (!got || !*got || !**got || !***got) return std::nullopt;
    return std::move(****got);
  }

  // The frame channel the desktop opens after the draw hello.
  transport::Channel accept_frame_channel() {
    // (A task's result is copied out of it: the channel is taken here.)
    auto ready = rt_.run(base::timeout(10s, [](base::Receiver<transport::IncomingChannel>& r) -> base::Task<void> {
      // The lambda captures nothing and takes the receiver as a parameter. A coroutine keeps its
      // parameters but not the closure it was called on, so a capture would dangle once this
      // temporary is gone; the receiver itself is a member and outlives the wait.
      co_await r.ready();
    }(client_events_.incoming)));
    EXPECT_TRUE(ready && *ready);
    // The wait above only reports readiness, so the channel is still queued here. After a timeout
    // the queue is empty and the caller gets a default channel, with the failed expectation
    // already noted.
    auto incoming = client_events_.incoming.try_recv();
    if (!incoming) return {};
    EXPECT_EQ(incoming->channel_type(), "marquen.norla.virtualdesktop.draw.v1.frame");
    auto channel = incoming->accept();
    EXPECT_TRUE(channel);
    return channel ? std::move(*channel) : transport::Channel();
  }

  std::optional<ReceivedFrame> next_frame(transport::Channel& frames) {
    ReceivedFrame f;
    auto start = next<dv1::FrameMessage>(frames);
    // The frame has to begin at the next message. Something other than a start is consumed and
    // gives nullopt, so a caller that has lost its place in the stream does not get half a frame.
    if (!start || !start->frame_start()) return std::nullopt;
    f.start = *start->frame_start();
    for (;;) {
      auto m = next<dv1::FrameMessage>(frames);
      if (!m) return std::nullopt;
      // The end message closes the frame. A message that is neither an end nor a draw is passed
      // over, and a stream that stops before the end gives nullopt rather than the draws read so
      // far.
      if (const auto* end = m->frame_end()) {
        f.end = *end;
        return f;
      }
      if (const auto* d = m->window_draw()) f.draws.push_back(*d);
    }
  }

  // Opens the window and draw channels as a seamless participant does and
  // takes the window records; gives the frame channel.
  transport::Channel start_viewing(std::vector<dv1::Encoding> encodings = {dv1::Encoding::Webp, dv1::Encoding::Png,
                                                                          dv1::Encoding::Jpeg,
                                                                          dv1::Encoding::Raw}) {
    // The window channel comes first, so its five opening messages are already in window_messages_
    // when drawing starts. window_ and draw_ stay open as members for the requests tests send
    // later.
    window_ = open("marquen.norla.virtualdesktop.window.v1");
    wv1::ClientMessage hello;
    hello.set_client_hello().native_windows = true;
    send(window_, hello);
    // Five messages are three window records, the stacking and the end of the list. The number has
    // to follow the scene: with one left unread, a test that next expects a destroy or a new
    // record on window_ would get the leftover instead.
    for (std::size_t i = 0; i < 5; ++i) {
      auto m = next<wv1::ServerMessage>(window_);
      EXPECT_TRUE(m);
      if (m) window_messages_.push_back(std::move(*m));
    }
    draw_ = open("marquen.norla.virtualdesktop.draw.v1");
    // The hello has to be the first message, since the desktop closes a draw channel that begins
    // with something else and then opens no frame channel to accept.
    send(draw_, draw_hello(std::move(encodings)));
    return accept_frame_channel();
  }

  // A key pressed or released in `window` on the input channel.
  void key(transport::Channel& input, std::uint64_t window, std::uint32_t keysym, bool pressed,
           std::optional<std::uint64_t> clipboard_sequence = std::nullopt) {
    iv1::ClientMessage m;
    auto& k = m.set_key();
    // Numbers start at 1 and are shared by the input this fixture sends, including button messages
    // that tests build by hand from input_seq_. A drag request later names the last of them.
    k.input_seq = ++input_seq_;
    k.window_id = window;
    k.keysym = keysym;
    k.pressed = pressed;
    // Tells the desktop which clipboard format list a paste refers to; the paste tests announce
    // sequence 7 and press v with 7. Left unset for ordinary typing.
    k.clipboard_sequence = clipboard_sequence;
    send(input, m);
  }

  // The next frame that draws `window`, decoded whole (its one draw is a
  // picture of the window).
  std::optional<RgbaImage> next_picture(transport::Channel& frames, std::uint64_t window) {
    // Frames of other windows are consumed and lost on the way, so ask for pictures in the order
    // they are drawn. The limit of 20 ends the search if the desktop keeps drawing something else.
    for (int i = 0; i < 20; ++i) {
      auto f = next_frame(frames);
      if (!f) return std::nullopt;
      // The size is tested first because it guards the index. It also passes over a frame that
      // covers several windows, such as the very first one with its three references.
      if (f->start.references.size() != 1 || f->start.references[0].window_id != window) continue;
      // Reference frame 0 means the picture builds on nothing drawn earlier, which is why decoding
      // its single draw is enough to know the whole window.
      EXPECT_EQ(f->start.references[0].reference_frame_id, 0u);
      if (f->draws.size() != 1) return std::nullopt;
      return decoded(f->draws[0]);
    }
    return std::nullopt;
  }

  // Answers the data channels the machine opens from the participant's
  // clipboard and drags.
  void serve_participant_data(data::ServedOffers offers) {
    // This task takes over the queue of incoming channels from here on. Call it after
    // start_viewing, because accept_frame_channel reads the same queue and would otherwise compete
    // with it for the frame channel. The offers travel as a parameter, so they live in the
    // coroutine.
    base::spawn_detached(rt_.executor(), [](tt::RelayedEvents& events, data::ServedOffers offers) -> base::Task<void> {
      while (auto incoming = co_await events.incoming.recv()) {
        // A task per request keeps one slow transfer from holding up the next, as when a paste
        // reads text, HTML and an image.
        base::spawn_detached(co_await base::asio::this_coro::executor,
                             data::serve_data_request(std::move(*incoming), offers));
      }
    }(client_events_, std::move(offers)));
  }

  // Waits in virtual time; `real_work` waits in real time instead, for a
  // change that follows work on the blocking pool (virtual time would jump
  // past every timeout while the pool works).
  bool wait_until(std::function<bool(const DesktopRecord&)> done, bool real_work = false) {
    // The desktop evaluates the predicate against its record. A timeout and a failed task both
    // come out as false, so tests print the current record next to the assertion where that helps.
    auto r = real_work ? rt_.run(base::timeout(10s, desktop_->wait_until(std::move(done))), TestRuntime::Time::frozen,
                                 std::chrono::seconds(20))
                       : rt_.run(base::timeout(10s, desktop_->wait_until(std::move(done))));
    return r && *r;
  }

  rpc::RpcClient service_client(std::string_view type) {
    auto channel = open(type);
    // The client is a handle for making calls, while the detached drive task moves its messages
    // over the channel. Without that task a call would be queued and not sent.
    auto [client, outgoing] = rpc::RpcClient::create();
    base::spawn_detached(rt_.executor(), rpc::RpcClient::drive(client, std::move(outgoing), std::move(channel)));
    return client;
  }

  template <typename Response, typename Request>
  base::Result<Response, rpc::RpcError> call(const rpc::RpcClient& client, std::string method,
                                             const Request& request) {
    // The run blocks until the answer is there, so passing method and request by reference is
    // fine. A task that fails is turned into an Internal error below, which leaves callers one
    // result to check instead of two.
    auto r = rt_.run(client.call<Response>(method, request));
    if (!r) return base::make_unexpected(rpc::RpcError::make(rpc::RpcCode::Internal, "TASK", "the call failed"));
    return std::move(*r);
  }

  // Declared first and therefore destroyed last: the connections, channels and the desktop below
  // run on its executor and must be gone before it.
  TestRuntime rt_;
  std::shared_ptr<transport::Connection> client_, agent_;
  tt::RelayedEvents client_events_;
  std::optional<tt::LoopbackLink> link_;
  std::shared_ptr<Desktop> desktop_;
  transport::Channel window_, draw_;
  // The five opening messages in the order received, kept by start_viewing for tests that look at
  // them.
  std::vector<wv1::ServerMessage> window_messages_;
  // The number of the last input sent, 0 before the first.
  std::uint64_t input_seq_ = 0;
};

TEST_F(DesktopTest, AnnouncesTheDisplayCursorAndWindows) {
  auto display = open("marquen.norla.virtualdesktop.display.v1");
  auto d = next<disv1::ServerMessage>(display);
  ASSERT_TRUE(d && d->display());
  EXPECT_EQ(d->display()->size->width, 1920u);
  EXPECT_EQ(d->display()->size->height, 1080u);
  auto cursor = open("marquen.norla.virtualdesktop.cursor.v1");
  auto c = next<cv1::ServerMessage>(cursor);
  ASSERT_TRUE(c && c->cursor());
  EXPECT_EQ(c->cursor()->name, "default");

  start_viewing();
  ASSERT_EQ(window_messages_.size(), 5u);
  const auto& scene = DesktopScene::shared()->windows();
  ASSERT_EQ(scene.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(window_messages_[i].window());
    // Comparing the encoded bytes covers the whole record, including fields this test does not
    // name.
    EXPECT_EQ(window_messages_[i].window()->encode(), scene[i].encode());
  }
  const auto& text = *window_messages_[0].window();
  const auto& gallery = *window_messages_[1].window();
  const auto& menu = *window_messages_[2].window();
  EXPECT_EQ(text.window_id, kTextWindowId);
  EXPECT_FALSE(text.transient_for);
  EXPECT_EQ(gallery.transient_for, kTextWindowId);
  EXPECT_FALSE(gallery.override_redirect);
  EXPECT_TRUE(menu.override_redirect);
  EXPECT_EQ(menu.window_types, std::vector<wv1::WindowType>{static_cast<wv1::WindowType>(9)});
  for (const auto* w : {&text, &gallery, &menu}) {
    ASSERT_TRUE(w->geometry);
    EXPECT_EQ(w->resize_counter, kSceneResizeCounter);
  }
  ASSERT_TRUE(window_messages_[3].stacking());
  // The stacking lists the topmost window first, so the pop-up leads, while the records before it
  // come in ascending id order.
  EXPECT_EQ(window_messages_[3].stacking()->window_ids, (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_TRUE(window_messages_[4].has_windows_ready());

  // What the participant sent is recorded.
  ASSERT_TRUE(wait_until([](const DesktopRecord& r) { return !r.draw_messages.empty(); }));
  // A copy taken after the wait. The hello on the draw channel was sent last, so once it is
  // recorded the earlier window hello is there as well.
  auto record = desktop_->record();
  ASSERT_EQ(record.window_messages.size(), 1u);
  EXPECT_TRUE(record.window_messages[0].client_hello()->native_windows);
}

TEST_F(DesktopTest, TheFirstFramesDrawEveryWindowInEveryEncoding) {
  // The hello a seamless participant sends.
  const std::vector<std::uint8_t> hello_bytes = {0x0A, 0x06, 0x0A, 0x04, 0x06, 0x04, 0x05, 0x01};
  // Pins the encoded hello, so a change in the message or its field order shows here. The same
  // bytes are compared further down with what the desktop recorded.
  EXPECT_EQ(draw_hello({dv1::Encoding::Webp, dv1::Encoding::Png, dv1::Encoding::Jpeg, dv1::Encoding::Raw})
                .encode()
                .to_vector(),
            hello_bytes);
  auto frames = start_viewing();

  auto first = next_frame(frames);
  ASSERT_TRUE(first);
  // Numbering starts at 1, which leaves 0 free to mean that a frame builds on no earlier one.
  EXPECT_EQ(first->start.frame_id, 1u);
  ASSERT_EQ(first->start.references.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first->start.references[i].window_id, i + 1);
    EXPECT_EQ(first->start.references[i].reference_frame_id, 0u);
    EXPECT_EQ(first->start.references[i].resize_counter, kSceneResizeCounter);
  }
  EXPECT_EQ(first->end.frame_id, 1u);
  EXPECT_EQ(first->end.draw_count, first->draws.size());

  auto second = next_frame(frames);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->start.frame_id, 2u);
  ASSERT_EQ(second->start.references.size(), 1u);
  EXPECT_EQ(second->start.references[0].window_id, kGalleryWindowId);
  // The copy takes its pixels from the gallery as frame 1 left it, so it must name that frame
  // exactly; with reference 0 there would be nothing to copy from.
  EXPECT_EQ(second->start.references[0].reference_frame_id, 1u);
  ASSERT_EQ(second->draws.size(), 1u);
  const auto& copy = second->draws[0];
  EXPECT_EQ(copy.encoding, dv1::Encoding::Copy);
  EXPECT_EQ(copy.frame_id, 2u);
  EXPECT_EQ(copy.window_id, kGalleryWindowId);
  EXPECT_EQ(second->end.draw_count, 1u);

  // Every encoding, a scaled draw, and every image as its source pixels.
  const auto scene = DesktopScene::shared()->full_frame(std::array<std::uint64_t, 3>{1, 2, 3}, AskedEncodings::all(),
                                                         "");
  // The scene is built with all encodings asked for, matching the hello above, so draws can be
  // compared pairwise by index.
  ASSERT_EQ(scene.draws.size(), first->draws.size());
  std::set<dv1::Encoding> encodings = {copy.encoding};
  std::set<std::uint64_t> windows;
  bool scaled = false;
  for (std::size_t i = 0; i < first->draws.size(); ++i) {
    const auto& d = first->draws[i];
    SCOPED_TRACE("draw " + std::to_string(i));
    EXPECT_EQ(d.frame_id, 1u);
    encodings.insert(d.encoding);
    windows.insert(d.window_id);
    EXPECT_GE(d.width, 1u);
    EXPECT_GE(d.height, 1u);
    auto expected = scene.draws[i].draw;
    // Scene draws carry no frame id, since numbers are given when a frame is sent. Setting it here
    // makes the encoded bytes comparable.
    expected.frame_id = 1;
    EXPECT_EQ(d.encode(), expected.encode());
    // Fills and copies have no image data and an empty source, so there is nothing to decode.
    if (d.encoding == dv1::Encoding::Fill || d.encoding == dv1::Encoding::Copy) continue;
    if (d.scaled_size) {
      scaled = true;
      EXPECT_NE(d.scaled_size->width, d.width);
    }
    // JPEG is lossy, so its channels may be off by up to 48. PNG, raw and the lossless WebP tiles
    // must come back exactly.
    const int tolerance = d.encoding == dv1::Encoding::Jpeg ? 48 : 0;
    EXPECT_LE(largest_difference(decoded(d), scene.draws[i].source), tolerance);
  }
  EXPECT_EQ(encodings, (std::set<dv1::Encoding>{dv1::Encoding::Raw, dv1::Encoding::Copy, dv1::Encoding::Fill,
                                                dv1::Encoding::Png, dv1::Encoding::Jpeg, dv1::Encoding::Webp}));
  EXPECT_TRUE(scaled);
  EXPECT_EQ(windows, (std::set<std::uint64_t>{1, 2, 3}));

  // The frames are in the record as sent; completions and requests are
  // recorded as they come.
  dv1::ClientMessage completion;
  completion.set_completion().completed_through = 2;
  send(draw_, completion);
  // Two messages: the hello and the completion just sent.
  ASSERT_TRUE(wait_until([](const DesktopRecord& r) { return r.draw_messages.size() == 2; }));
  auto record = desktop_->record();
  ASSERT_EQ(record.frames.size(), 2u);
  EXPECT_EQ(record.frames[0].frame_id, 1u);
  ASSERT_EQ(record.frames[0].draws.size(), first->draws.size());
  for (std::size_t i = 0; i < first->draws.size(); ++i) {
    EXPECT_EQ(record.frames[0].draws[i].encode(), first->draws[i].encode());
  }
  EXPECT_EQ(record.draw_messages[0].encode().to_vector(), hello_bytes);

  // The canvases a participant must show: the copy repeats the raw tile and
  // the scaled tiles cover their whole rectangles.
  auto canvases = Desktop::expected_canvases(record.frames);
  ASSERT_TRUE(canvases) << canvases.error();
  ASSERT_EQ(canvases->size(), 3u);
  const auto& g = canvases->at(kGalleryWindowId);
  // The first raw draw of the gallery is the unscaled 32 x 32 tile; the scaled raw tile comes
  // later in the list.
  const auto raw_draw = std::find_if(scene.draws.begin(), scene.draws.end(), [](const SceneDraw& d) {
    return d.draw.window_id == kGalleryWindowId && d.draw.encoding == dv1::Encoding::Raw;
  });
  ASSERT_NE(raw_draw, scene.draws.end());
  const auto& raw_tile = raw_draw->source;
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      // The copy moves the block at (8, 8) to (64, 56), so canvas pixel (64 + x, 56 + y) must
      // equal tile pixel (x, y). The comparison covers four bytes, one RGBA pixel.
      ASSERT_TRUE(std::equal(g.at(64 + x, 56 + y), g.at(64 + x, 56 + y) + 4, raw_tile.at(x, y))) << x << "," << y;
    }
  }
  const std::uint8_t background[] = {0x30, 0x38, 0x48, 0xFF};
  EXPECT_TRUE(std::equal(background, background + 4, g.at(0, 0)));
  // The tile starts at (200, 56) and covers 48 x 48, so (247, 103) is its last pixel. Had the 16 x
  // 16 source been drawn unscaled, the background would still show there.
  EXPECT_FALSE(std::equal(background, background + 4, g.at(200 + 47, 56 + 47)));  // the scaled JPEG's corner
  const std::uint8_t border[] = {0x20, 0x20, 0x20, 0xFF};
  EXPECT_TRUE(std::equal(border, border + 4, canvases->at(kMenuWindowId).at(0, 0)));
  EXPECT_EQ(record.draw_messages[1].completion()->completed_through, 2u);
}

TEST(ReferenceCanvas, ScalesCopiesAndClipsAsAParticipantDoes) {
  // A 2 x 1 raw image scaled to 4 x 1: centre-aligned bilinear samples.
  RgbaImage two{2, 1, {0, 0, 0, 0, 200, 100, 40, 255}};
  // Target pixel i samples the source at (i + 0.5) * 2 / 4 - 0.5, which gives -0.25, 0.25, 0.75
  // and 1.25, clamped to the range 0 to 1. The second pixel is thus a quarter of the way: 200
  // becomes 50, and alpha 255 becomes 63.75, rounded to 64. The third gives 150 and 191.
  auto wide = scale_bilinear(two, 4, 1);
  EXPECT_EQ(wide.pixels, (std::vector<std::uint8_t>{0, 0, 0, 0, 50, 25, 10, 64, 150, 75, 30, 191, 200, 100, 40, 255}));
  EXPECT_EQ(scale_bilinear(RgbaImage::filled(1, 1, 0x11223344), 3, 2), RgbaImage::filled(3, 2, 0x11223344));

  // A 1 x 3 canvas of three rows scrolled down by one: rows 0, 0, 1.
  RgbaImage canvas{1, 3, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}};
  // The source position stays at its default, the top left corner. Source and target overlap, so
  // the copy must act as if it read everything first: going down row by row in place would spread
  // row 0 over the whole canvas instead of giving 0, 0, 1.
  dv1::WindowDraw scroll;
  scroll.encoding = dv1::Encoding::Copy;
  scroll.y = 1;
  scroll.width = 1;
  scroll.height = 5;  // clipped to the canvas
  ASSERT_TRUE(apply_draws(canvas, std::span(&scroll, 1)));
  EXPECT_EQ(canvas.pixels, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2}));

  // A fill past the edge is clipped; one outside changes nothing; a raw
  // draw of the wrong length is refused.
  RgbaImage c = RgbaImage::filled(4, 4, 0);
  // On the 4 x 4 canvas a 10 x 10 fill at (3, 3) has a single pixel left after clipping. The
  // second fill starts at x = 4, the first column past the edge, and has none.
  dv1::WindowDraw fill;
  fill.encoding = dv1::Encoding::Fill;
  fill.x = 3;
  fill.y = 3;
  fill.width = 10;
  fill.height = 10;
  fill.fill_pixel = 0xFF0000FF;
  dv1::WindowDraw outside = fill;
  outside.x = 4;
  outside.fill_pixel = 0x00FF00FF;
  const dv1::WindowDraw fills[] = {fill, outside};
  ASSERT_TRUE(apply_draws(c, fills));
  auto expected = RgbaImage::filled(4, 4, 0);
  // The fill value 0xFF0000FF lands as the bytes FF, 0, 0, FF, so red is in the top byte and alpha
  // in the lowest.
  std::copy_n(std::array<std::uint8_t, 4>{0xFF, 0, 0, 0xFF}.begin(), 4, expected.at(3, 3));
  EXPECT_EQ(c, expected);
  dv1::WindowDraw raw;
  raw.encoding = dv1::Encoding::Raw;
  raw.width = 2;
  raw.height = 2;
  // A 2 x 2 raw image needs 2 * 2 * 4 = 16 bytes; 15 is one short, the closest miss a length check
  // must catch.
  raw.data = base::Bytes::from_vector(std::vector<std::uint8_t>(15));
  auto refused = apply_draws(c, std::span(&raw, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "raw data of the wrong length");
}

TEST_F(DesktopTest, TilesUseOnlyTheEncodingsAskedFor) {
  // With raw alone in the hello, the tiles that would be PNG, JPEG or WebP must fall back to raw
  // draws of the same pixels, hence the exact comparison below.
  auto frames = start_viewing({dv1::Encoding::Raw});
  auto first = next_frame(frames);
  ASSERT_TRUE(first);
  const auto scene =
      DesktopScene::shared()->full_frame(std::array<std::uint64_t, 3>{1, 2, 3}, AskedEncodings{}, "");
  ASSERT_EQ(first->draws.size(), scene.draws.size());
  for (std::size_t i = 0; i < first->draws.size(); ++i) {
    const auto& d = first->draws[i];
    EXPECT_TRUE(d.encoding == dv1::Encoding::Raw || d.encoding == dv1::Encoding::Fill) << i;
    if (d.encoding == dv1::Encoding::Raw) EXPECT_EQ(decoded(d), scene.draws[i].source) << i;
  }
}

TEST_F(DesktopTest, AFrameRequestRedrawsItsWindow) {
  auto frames = start_viewing();
  // The opening frames 1 and 2 have to be read first, or the answers to the requests would be
  // looked for among them.
  ASSERT_TRUE(next_frame(frames));
  ASSERT_TRUE(next_frame(frames));
  // A window the desktop does not have gets nothing.
  for (std::uint64_t window : {std::uint64_t{99}, kGalleryWindowId, kMenuWindowId}) {
    dv1::ClientMessage request;
    request.set_frame_request().window_id = window;
    send(draw_, request);
  }
  auto gallery = next_frame(frames);
  ASSERT_TRUE(gallery);
  EXPECT_EQ(gallery->start.frame_id, 3u);
  ASSERT_EQ(gallery->start.references.size(), 1u);
  EXPECT_EQ(gallery->start.references[0].window_id, kGalleryWindowId);
  EXPECT_EQ(gallery->start.references[0].reference_frame_id, 0u);
  auto copy = next_frame(frames);
  ASSERT_TRUE(copy);
  // A redrawn gallery is followed by its copy again, now built on frame 3 rather than on the first
  // picture.
  EXPECT_EQ(copy->start.references[0].reference_frame_id, 3u);
  EXPECT_EQ(copy->draws.at(0).encoding, dv1::Encoding::Copy);
  auto menu = next_frame(frames);
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->start.frame_id, 5u);
  EXPECT_EQ(menu->start.references.at(0).window_id, kMenuWindowId);
  for (const auto& d : menu->draws) EXPECT_EQ(d.window_id, kMenuWindowId);
}

TEST_F(DesktopTest, RecordsInputAndTypingRedrawsTheTextWindow) {
  base::testing::LogCapture logs(base::log::Level::info);
  auto frames = start_viewing();
  auto first = next_frame(frames);
  ASSERT_TRUE(first);
  ASSERT_TRUE(next_frame(frames));
  // The participant's view of the text window, kept up to date by applying draws as they arrive.
  // It has the full window size, because draw positions count from the window's corner and not
  // from the inner picture.
  RgbaImage canvas = RgbaImage::filled(480, 200, 0);
  std::vector<dv1::WindowDraw> text_draws;
  for (const auto& d : first->draws) {
    if (d.window_id == kTextWindowId) text_draws.push_back(d);
  }
  ASSERT_TRUE(apply_draws(canvas, text_draws));
  auto input = open("marquen.norla.virtualdesktop.input.v1");
  auto state = next<iv1::ServerMessage>(input);
  ASSERT_TRUE(state && state->text_input_state());
  EXPECT_EQ(state->text_input_state()->window_id, kTextWindowId);
  EXPECT_TRUE(state->text_input_state()->enabled);

  std::uint64_t seq = 0;
  // Hides the fixture's helper of the same name. This one counts with the local seq, so the test
  // can compare the record with the number of inputs sent.
  auto key = [&](std::uint32_t keysym, bool pressed, std::uint64_t window = kTextWindowId) {
    iv1::ClientMessage m;
    auto& k = m.set_key();
    k.input_seq = ++seq;
    k.window_id = window;
    k.keysym = keysym;
    k.key = "KeyX";
    k.pressed = pressed;
    send(input, m);
  };
  key('h', true);
  key('h', false);
  key('i', true);
  key('x', true, kGalleryWindowId);  // another window: recorded, not typed
  key(0xFF0D, true);                 // Return
  key(0x10020AC, true);              // the euro sign
  // Takes the euro sign away again as a whole. It is three bytes in UTF-8, so removing a single
  // byte would leave broken text and fail the comparison below.
  key(0xFF08, true);                 // BackSpace
  iv1::ClientMessage text;
  auto& t = text.set_text();
  t.input_seq = ++seq;
  t.window_id = kTextWindowId;
  t.text = "你好";
  send(input, text);
  // Motion goes out as a datagram holding the bare message rather than one wrapped in a
  // ClientMessage. Its ordered_input_seq names the input sent before it: seven keys and one text
  // precede it, so the motion is 9 and names 8.
  iv1::PointerMotion motion;
  motion.input_seq = ++seq;
  motion.window_id = kTextWindowId;
  motion.x = -3;
  motion.ordered_input_seq = seq - 1;
  ASSERT_TRUE(input.send_datagram(motion.encode()));
  iv1::ClientMessage button;
  auto& b = button.set_button();
  b.input_seq = ++seq;
  b.window_id = kTextWindowId;
  b.button = 1;
  b.pressed = true;
  send(input, button);

  // Ten inputs in all, the motion included, so the record is complete before it is read.
  ASSERT_TRUE(wait_until([&](const DesktopRecord& r) { return r.input.size() == seq; }));
  auto record = desktop_->record();
  EXPECT_EQ(record.text, "hi\n你好");
  for (std::size_t i = 0; i < record.input.size(); ++i) {
    const auto& m = record.input[i].message;
    SCOPED_TRACE(i);
    const bool is_motion = m.motion() != nullptr;
    EXPECT_EQ(record.input[i].datagram, is_motion);
    if (is_motion) {
      EXPECT_EQ(m.motion()->encode(), motion.encode());
      EXPECT_EQ(i, 8u);
    }
  }
  EXPECT_EQ(record.input[3].message.key()->window_id, kGalleryWindowId);
  // Each ordered input is logged for a by-hand run; motions only at debug.
  EXPECT_EQ(logs.count("input received"), seq - 1);
  EXPECT_EQ(record.input[9].message.button()->button, 1u);

  // Frames of the text window follow the text, each on top of the one
  // before and drawing only what changed, as a PNG (asked for); the last
  // one leaves the window showing all of it.
  auto inner = [&] {
    // Cuts the 472 x 192 inner picture out of the canvas. Row pointers run from x = 4 up to x =
    // 476, one past the last inner pixel, and rows from 4 to 195.
    RgbaImage out{472, 192, {}};
    for (std::uint32_t y = 4; y < 196; ++y) out.pixels.insert(out.pixels.end(), canvas.at(4, y), canvas.at(476, y));
    return out;
  };
  std::uint64_t reference = first->start.frame_id;
  // How many frames the typing produces is left open, so the loop reads until the canvas shows the
  // final text. Each frame must build on the one applied before, or the canvas would drift from
  // the desktop's. If the picture is not reached, next_frame runs into its timeout and the
  // assertion ends the test.
  while (inner() != DesktopScene::render_text_window(record.text)) {
    auto next = next_frame(frames);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->start.references.size(), 1u);
    EXPECT_EQ(next->start.references[0].window_id, kTextWindowId);
    EXPECT_EQ(next->start.references[0].reference_frame_id, reference);
    ASSERT_EQ(next->draws.size(), 1u);
    EXPECT_EQ(next->draws[0].encoding, dv1::Encoding::Png);
    // A quarter of the inner picture is 472 * 192 / 4 = 22656 pixels; a draw at or above that
    // would mean far more than the change was sent.
    EXPECT_LT(std::uint64_t{next->draws[0].width} * next->draws[0].height, 472u * 192u / 4);
    ASSERT_TRUE(apply_draws(canvas, next->draws));
    reference = next->start.frame_id;
  }
  // The typed text visibly differs from an empty window.
  EXPECT_NE(DesktopScene::render_text_window(record.text), DesktopScene::render_text_window(""));
}

TEST_F(DesktopTest, ListsApplicationsInPagesAndLaunchesThem) {
  auto menu_channel = open("marquen.norla.virtualdesktop.application.v1");
  auto menu = next<av1::ServerMessage>(menu_channel);
  ASSERT_TRUE(menu && menu->application_menu() && menu->application_menu()->root);
  EXPECT_EQ(menu->application_menu()->root->elements.size(), Desktop::applications().size());

  auto service = service_client("marquen.norla.virtualdesktop.application.v1.ApplicationService");
  const std::string list = std::string(kApplicationService) + "ListApplications";
  std::vector<std::string> listed;
  std::vector<std::size_t> pages;
  // Asks for 500 entries at once, yet the pages hold at most three, so the desktop limits the page
  // size itself.
  av1::ListApplicationsRequest request{500, ""};
  // An empty token marks the last page. The limit of 10 pages stops the loop should the token not
  // run out.
  do {
    auto page = call<av1::ListApplicationsResponse>(service, list, request);
    ASSERT_TRUE(page) << page.error().text();
    pages.push_back(page->applications.size());
    for (const auto& a : page->applications) listed.push_back(a.desktop_file_id);
    request.page_token = page->next_page_token;
  } while (!request.page_token.empty() && pages.size() < 10);
  // Seven applications in pages of three: 3 + 3 + 1.
  EXPECT_EQ(pages, (std::vector<std::size_t>{3, 3, 1}));
  ASSERT_EQ(listed.size(), Desktop::applications().size());
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], Desktop::applications()[i].desktop_file_id);

  struct Case {
    std::string method;
    base::Bytes payload;
    std::string error;  // empty: answered
  };
  const Case cases[] = {
      {list, av1::ListApplicationsRequest{2, ""}.encode(), ""},
      {list, av1::ListApplicationsRequest{500, "99"}.encode(),
       "InvalidArgument INVALID_PAGE_TOKEN: the page token is not known"},
      {std::string(kApplicationService) + "LaunchApplication",
       av1::LaunchApplicationRequest{"org.example.Nothing.desktop", "", {}}.encode(),
       "NotFound APPLICATION_NOT_FOUND: no application org.example.Nothing.desktop"},
      {std::string(kApplicationService) + "Shutdown", base::Bytes(),
       "Unimplemented UNKNOWN_METHOD: " + std::string(kApplicationService) + "Shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The payloads are already encoded, so the raw call is used. That also allows a method the
    // service does not have.
    auto r = rt_.run(service.call_raw(c.method, c.payload, rpc::kCallTimeout));
    ASSERT_TRUE(r);
    if (c.error.empty()) {
      EXPECT_TRUE(*r);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().text(), c.error);
    }
  }

  auto launched = call<av1::LaunchApplicationResponse>(service, std::string(kApplicationService) + "LaunchApplication",
                                                       av1::LaunchApplicationRequest{"norla-text.desktop", "", {}});
  ASSERT_TRUE(launched) << launched.error().text();
  EXPECT_FALSE(launched->startup_id.empty());
  EXPECT_EQ(launched->window_id, kTextWindowId);
  auto record = desktop_->record();
  // Launch requests are recorded even when they are answered with an error, so the unknown
  // application comes first.
  EXPECT_EQ(record.launches,
            (std::vector<std::string>{"org.example.Nothing.desktop", "norla-text.desktop"}));
  // Three pages plus the two listings from the case table; the one with the unknown token counts
  // too. After a first page of three, the second request carries the token "3".
  EXPECT_EQ(record.listings.size(), 5u);
  EXPECT_EQ(record.listings[1].page_token, "3");
}

// The desktop takes launch requests but leaves them unanswered, which puts the caller's own
// deadline to the test.
class SilentLaunchTest : public DesktopTest {
 protected:
  SilentLaunchTest() : DesktopTest(DesktopOptions{.answer_launch = false}) {}
};

TEST_F(SilentLaunchTest, AnUnansweredLaunchRunsIntoTheCallersDeadline) {
  auto service = service_client("marquen.norla.virtualdesktop.application.v1.ApplicationService");
  const std::string launch = std::string(kApplicationService) + "LaunchApplication";
  const auto start = rt_.clock().now();
  auto r = call<av1::LaunchApplicationResponse>(service, launch, av1::LaunchApplicationRequest{"norla-text.desktop", "", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "DeadlineExceeded DEADLINE_EXCEEDED: " + launch);
  // Measured on the virtual clock, so the test does not really wait 45 seconds. The launch is in
  // the record all the same: the request arrived and just the answer was missing.
  EXPECT_EQ(rt_.clock().now() - start, 45s);
  EXPECT_EQ(desktop_->record().launches, std::vector<std::string>{"norla-text.desktop"});
}

TEST_F(DesktopTest, RaisesANotificationAndAnswersItsActions) {
  auto channel = open("marquen.norla.virtualdesktop.notification.v1");
  auto raised = next<nv1::ServerMessage>(channel);
  ASSERT_TRUE(raised && raised->notification());
  EXPECT_EQ(raised->notification()->encode(), Desktop::notification().encode());
  EXPECT_EQ(raised->notification()->notification_id, kNotificationId);
  ASSERT_EQ(raised->notification()->actions.size(), 7u);

  auto service = service_client("marquen.norla.virtualdesktop.notification.v1.NotificationService");
  const std::string invoke = std::string(kNotificationService) + "InvokeNotificationAction";
  const std::string dismiss = std::string(kNotificationService) + "DismissNotification";
  EXPECT_TRUE((call<nv1::InvokeNotificationActionResponse>(service, invoke,
                                                           nv1::InvokeNotificationActionRequest{kNotificationId, "open"})));
  // The key "x" is not among the notification's actions. It is refused, yet recorded, which is why
  // two invocations are counted below.
  auto unknown = call<nv1::InvokeNotificationActionResponse>(service, invoke,
                                                             nv1::InvokeNotificationActionRequest{kNotificationId, "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, rpc::RpcCode::NotFound);
  EXPECT_TRUE(
      (call<nv1::DismissNotificationResponse>(service, dismiss, nv1::DismissNotificationRequest{kNotificationId})));

  // The dismissed notification goes away on the notification channel.
  auto closed = next<nv1::ServerMessage>(channel);
  ASSERT_TRUE(closed && closed->notification_closed());
  EXPECT_EQ(closed->notification_closed()->notification_id, kNotificationId);
  auto record = desktop_->record();
  ASSERT_EQ(record.invoked.size(), 2u);
  EXPECT_EQ(record.invoked[0].action_key, "open");
  EXPECT_EQ(record.dismissed, std::vector<std::uint64_t>{kNotificationId});
}

// Turns on the tray icon, which the default options leave to the desktop.
class TrayMenuTest : public DesktopTest {
 protected:
  TrayMenuTest() : DesktopTest(DesktopOptions{.tray = true}) {}
};

TEST_F(TrayMenuTest, ItsItemsClearTheTextAndActivateTheTextWindow) {
  // Needed for window_, on which the activation is announced at the end.
  start_viewing();
  auto input = open("marquen.norla.virtualdesktop.input.v1");
  key(input, kTextWindowId, 'h', true);
  key(input, kTextWindowId, 'i', true);
  ASSERT_TRUE(wait_until([](const DesktopRecord& r) { return r.text == "hi"; }));
  auto service = service_client("marquen.norla.virtualdesktop.tray.v1.TrayService");
  const std::string choose = "/marquen.norla.virtualdesktop.tray.v1.TrayService/SendTrayMenuEvent";
  auto event = [](std::int32_t item) {
    tv1::SendTrayMenuEventRequest r;
    r.tray_icon_id = 1;
    r.menu_item_id = item;
    r.event_type = tv1::MenuEventType::Clicked;
    return r;
  };
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument; the other typed calls inside macros have them for the same reason.
  ASSERT_TRUE((call<tv1::SendTrayMenuEventResponse>(service, choose, event(kTrayClearText))));
  EXPECT_TRUE(wait_until([](const DesktopRecord& r) { return r.text.empty(); }));

  ASSERT_TRUE((call<tv1::SendTrayMenuEventResponse>(service, choose, event(kTrayShowText))));
  std::optional<wv1::ServerMessage> m;
  // Passes over other window messages until the activation. If none comes, next gives nullopt
  // after its timeout and the assertion after the loop reports it.
  while ((m = next<wv1::ServerMessage>(window_)) && !m->activate()) {
  }
  ASSERT_TRUE(m) << "no activation on the window channel";
  EXPECT_EQ(m->activate()->window_id, kTextWindowId);
}

TEST_F(DesktopTest, ChannelsItDoesNotServeAreHandedBack) {
  // The frame channel is one the desktop opens itself, so a participant that opens it is refused
  // just like one asking for an unknown type.
  for (auto type : {"marquen.norla.privilege.v1", "marquen.norla.virtualdesktop.draw.v1.frame"}) {
    auto channel = open(type);
    auto got = rt_.run(base::timeout(10s, channel.receive_message()));
    ASSERT_TRUE(got && *got);
    ASSERT_FALSE(**got) << type;
    EXPECT_EQ((**got).error().text(), "the peer refused the channel: AdministrativelyProhibited");
  }
  // A draw channel that does not begin with a hello is closed, and no frame
  // channel opens.
  auto draw = open("marquen.norla.virtualdesktop.draw.v1");
  dv1::ClientMessage request;
  request.set_frame_request().window_id = 1;
  // The request itself is well formed; it breaks the protocol by coming before the hello. The
  // desktop then closes the channel rather than refusing it, hence the different error text.
  send(draw, request);
  auto got = rt_.run(base::timeout(10s, draw.receive_message()));
  ASSERT_TRUE(got && *got);
  ASSERT_FALSE(**got);
  EXPECT_EQ((**got).error().text(), "the peer closed the channel with ProtocolViolation");
  EXPECT_FALSE(client_events_.incoming.try_recv());
}

TEST(Calculator, ComputesAsItGoes) {
  struct Case {
    std::vector<std::uint32_t> keys;
    std::string shown;
  };
  auto typed = [](std::string_view text) {
    std::vector<std::uint32_t> keys;
    // Lets the cases below be written as plain text: '<' stands for BackSpace and 'E' for Return,
    // while other characters are their own keysyms.
    for (char c : text) keys.push_back(c == '<' ? 0xFF08 : c == 'E' ? 0xFF0D : static_cast<std::uint32_t>(c));
    return keys;
  };
  // Operators apply in the order typed, without precedence: 2+3*4 is (2 + 3) * 4 = 20, not 14. The
  // same goes for 0.5*4, which shows 2 without a decimal point.
  const Case cases[] = {
      {typed("2+3*4="), "20"},
      {typed("12/4E"), "3"},
      {typed("7-10="), "-3"},
      {typed("0.5*4="), "2"},
      {typed("3++4="), "7"},        // an operator after another replaces it
      {typed("2+2=+3="), "7"},      // a result goes on
      {typed("98<7"), "97"},        // BackSpace
      {typed("1+2c"), "0"},
      {typed("1/0="), "Error"},
      {typed("1/0=5"), "5"},        // the next key starts afresh
      {{0xFFB5, 0xFFAB, 0xFFB5, 0xFF8D}, "10"},  // the keypad
      {typed("x"), "0"},            // not a calculator key
  };
  for (const auto& c : cases) {
    Calculator calculator;
    for (auto k : c.keys) calculator.press(k);
    EXPECT_EQ(calculator.display(), c.shown) << c.shown;
  }
  // A click presses the key drawn there ("7" is the first of the second row).
  Calculator clicked;
  EXPECT_TRUE(clicked.click(20, 110));
  // A click outside the keys presses nothing and says so, which leaves the display at 7.
  EXPECT_FALSE(clicked.click(1, 1));
  EXPECT_EQ(clicked.display(), "7");
  EXPECT_NE(Calculator::render("7"), Calculator::render("0"));
}

TEST_F(DesktopTest, ALaunchedCalculatorOpensItsWindowAndAnswersKeys) {
  auto frames = start_viewing();
  // Reads the two opening frames away so that the next picture can be the calculator's.
  ASSERT_TRUE(next_frame(frames));
  ASSERT_TRUE(next_frame(frames));
  auto service = service_client("marquen.norla.virtualdesktop.application.v1.ApplicationService");
  auto launched = call<av1::LaunchApplicationResponse>(service, std::string(kApplicationService) + "LaunchApplication",
                                                       av1::LaunchApplicationRequest{"org.example.Calculator.desktop", "", {}});
  ASSERT_TRUE(launched) << launched.error().text();
  EXPECT_EQ(launched->window_id, kCalculatorWindowId);

  // Its record, then the stacking with it on top, then its picture.
  auto record = next<wv1::ServerMessage>(window_);
  ASSERT_TRUE(record && record->window());
  EXPECT_EQ(record->window()->title, "Calculator");
  EXPECT_EQ(record->window()->encode(), app_window(kCalculatorWindowId).encode());
  auto stacking = next<wv1::ServerMessage>(window_);
  ASSERT_TRUE(stacking && stacking->stacking());
  EXPECT_EQ(stacking->stacking()->window_ids, (std::vector<std::uint64_t>{4, 3, 2, 1}));
  auto picture = next_picture(frames, kCalculatorWindowId);
  ASSERT_TRUE(picture);
  EXPECT_EQ(*picture, Calculator::render("0"));

  // Keys for it are computed and drawn; keys for the text window are not.
  auto input = open("marquen.norla.virtualdesktop.input.v1");
  // Releases are sent as well and must not count. If they did, the keys would read as 22+33 and
  // the display would end at 55 instead of 5.
  for (std::uint32_t k : {std::uint32_t{'2'}, std::uint32_t{'+'}, std::uint32_t{'3'}, std::uint32_t{0xFF0D}}) {
    key(input, kCalculatorWindowId, k, true);
    key(input, kCalculatorWindowId, k, false);
  }
  ASSERT_TRUE(wait_until([](const DesktopRecord& r) { return r.calculator == "5"; }));
  EXPECT_EQ(desktop_->record().text, "");
  std::optional<RgbaImage> shown;
  // Pictures of the steps in between may arrive first, so the loop goes on until the display shows
  // 5 or no further picture comes.
  while ((shown = next_picture(frames, kCalculatorWindowId)) && *shown != Calculator::render("5")) {
  }
  EXPECT_TRUE(shown);

  // A second launch answers the open window; closing it takes it away.
  auto again = call<av1::LaunchApplicationResponse>(service, std::string(kApplicationService) + "LaunchApplication",
                                                    av1::LaunchApplicationRequest{"org.example.Calculator.desktop", "", {}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->window_id, kCalculatorWindowId);
  wv1::ClientMessage close;
  close.set_close().window_id = kCalculatorWindowId;
  send(window_, close);
  // The destroy is the very next message on the window channel, which also shows that the second
  // launch announced neither a new record nor a new stacking.
  auto destroyed = next<wv1::ServerMessage>(window_);
  ASSERT_TRUE(destroyed && destroyed->destroy());
  EXPECT_EQ(destroyed->destroy()->window_id, kCalculatorWindowId);
  EXPECT_TRUE(wait_until([](const DesktopRecord& r) { return r.opened.empty(); }));
}

TEST_F(DesktopTest, CtrlVPastesTheSessionClipboardAndCtrlCCopiesTheText) {
  auto frames = start_viewing();
  ASSERT_TRUE(next_frame(frames));
  ASSERT_TRUE(next_frame(frames));
  // The participant's copy, served on the data channels the machine opens.
  auto copied = std::make_shared<data::ClipboardOfferSlot>();
  // The sequence 7 ties three places together: this offer, the format list announced below and the
  // v key that pastes. They have to agree for the paste to find this copy.
  copied->current = data::OfferedClipboard{
      7, {"text/plain"}, std::make_shared<FixedFormats>(std::map<std::string, std::string>{{"text/plain", "a\r\nb"}}),
      data::DataLease()};
  base::spawn_detached(rt_.executor(), [](tt::RelayedEvents& events,
                                          std::shared_ptr<data::ClipboardOfferSlot> slot) -> base::Task<void> {
    while (auto incoming = co_await events.incoming.recv()) {
      base::spawn_detached(co_await base::asio::this_coro::executor,
                           data::serve_data_request(std::move(*incoming), data::ServedOffers{slot, nullptr}));
    }
  }(client_events_, copied));
  auto clipboard = open(kClipboardChannelType);
  auto status = next<dtv1::ClipboardServerMessage>(clipboard);
  ASSERT_TRUE(status && status->status() && status->status()->write_allowed);
  // Both opening messages are read here so that the next one on the channel is the answer to the
  // format list.
  ASSERT_TRUE(next<dtv1::ClipboardServerMessage>(clipboard));  // the snapshot's end
  dtv1::ClipboardClientMessage list;
  auto& formats = list.set_format_list();
  formats.selection = dtv1::ClipboardSelection::Clipboard;
  formats.sequence = 7;
  formats.mime_types = {"text/plain"};
  send(clipboard, list);
  auto answer = next<dtv1::ClipboardServerMessage>(clipboard);
  ASSERT_TRUE(answer && answer->format_list_response());

  // Ctrl+V: the copy's text, without carriage returns; while Control is
  // held the keys type nothing.
  auto input = open("marquen.norla.virtualdesktop.input.v1");
  // Control goes down and stays down across the next keys. The desktop tracks it from these
  // events, as the key messages here carry no modifier state.
  key(input, kTextWindowId, 0xFFE3, true);
  key(input, kTextWindowId, 'v', true, 7);
  key(input, kTextWindowId, 'x', true);
  // The paste fetches its text on the blocking pool, so the wait is in real time. The copied
  // "a\r\nb" must arrive as "a\nb", with the x typed under Control absent.
  ASSERT_TRUE(wait_until([](const DesktopRecord& r) { return r.text == "a\nb"; }, true)) << desktop_->record().text;

  // Ctrl+C: the text, as HTML too, and its picture offered to the participant.
  key(input, kTextWindowId, 'c', true);
  auto offered = next<dtv1::ClipboardServerMessage>(clipboard);
  ASSERT_TRUE(offered && offered->format_list());
  EXPECT_EQ(offered->format_list()->mime_types, (std::vector<std::string>{"text/plain", "text/html", "image/png"}));
  key(input, kTextWindowId, 0xFFE3, false);
  // With Control released the same key types a letter again. The result "a\nbv" shows that the key
  // neither pasted a second time nor stayed blocked.
  key(input, kTextWindowId, 'v', true);
  EXPECT_TRUE(wait_until([](const DesktopRecord& r) { return r.text == "a\nbv"; }, true)) << desktop_->record().text;
}

}  // namespace
}  // namespace norla::testing::agent

namespace norla::testing::agent {
namespace {

constexpr std::string_view kInputChannel = "marquen.norla.virtualdesktop.input.v1";

// The window ids a window channel opened now announces, up to its end of
// the list.
std::vector<std::uint64_t> announced(std::function<std::optional<wv1::ServerMessage>()> next) {
  // Reading stops at the end of the list, or when no message comes; in the second case the ids so
  // far are returned and the caller's comparison has to catch the gap. Messages other than window
  // records are skipped.
  std::vector<std::uint64_t> ids;
  while (auto m = next()) {
    if (m->has_windows_ready()) break;
    if (const auto* w = m->window()) ids.push_back(w->window_id);
  }
  return ids;
}

// The pop-up goes at the first Escape or press, as pop-ups do, for every
// participant (true: Escape; false: a press in another window).
class PopUpTest : public DesktopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PopUpTest, GoesAtEscapeOrAPressAndStaysGone) {
  start_viewing();
  auto input = open(kInputChannel);
  if (GetParam()) {
    key(input, kTextWindowId, 0xFF1B, true);
  } else {
    // The press goes to the gallery, outside the pop-up, with a number taken from the fixture's
    // counter.
    iv1::ClientMessage m;
    auto& b = m.set_button();
    b.input_seq = ++input_seq_;
    b.window_id = kGalleryWindowId;
    b.x = b.y = 10;
    b.button = 1;
    b.pressed = true;
    send(input, m);
  }
  auto destroyed = next<wv1::ServerMessage>(window_);
  ASSERT_TRUE(destroyed && destroyed->destroy());
  EXPECT_EQ(destroyed->destroy()->window_id, kMenuWindowId);
  auto stacking = next<wv1::ServerMessage>(window_);
  ASSERT_TRUE(stacking && stacking->stacking());
  EXPECT_EQ(stacking->stacking()->window_ids, (std::vector<std::uint64_t>{kGalleryWindowId, kTextWindowId}));

  // A second window channel stands for a participant that joins later. Its list must lack the
  // pop-up, which shows that the window is gone from the desktop and was not merely hidden from
  // the first channel.
  auto later = open("marquen.norla.virtualdesktop.window.v1");
  wv1::ClientMessage hello;
  hello.set_client_hello().native_windows = true;
  send(later, hello);
  EXPECT_EQ(announced([&] { return next<wv1::ServerMessage>(later); }),
            (std::vector<std::uint64_t>{kTextWindowId, kGalleryWindowId}));
}

INSTANTIATE_TEST_SUITE_P(Ways, PopUpTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Escape" : "APress"; });

// Adds readers for a window that can change size: a picture comes with the resize counter it was
// drawn for, and a record can be picked out from among other window messages.
class PastedTest : public DesktopTest {
 public:
  std::optional<std::pair<std::uint64_t, RgbaImage>> next_window_picture(transport::Channel& frames,
                                                                         std::uint64_t window) {
    // Searches like next_picture, but hands the counter back with the picture, so a test can tell
    // a frame of the old size from one of the new.
    for (int i = 0; i < 20; ++i) {
      auto f = next_frame(frames);
      if (!f) return std::nullopt;
      if (f->start.references.size() != 1 || f->start.references[0].window_id != window) continue;
      if (f->draws.size() != 1) return std::nullopt;
      // Its resize counter and its one picture.
      return std::make_pair(f->start.references[0].resize_counter, decoded(f->draws[0]));
    }
    return std::nullopt;
  }
  // The next record of `window` on the window channel.
  std::optional<wv1::Window> next_record(std::uint64_t window) {
    // Stacking messages and records of other windows are consumed on the way, up to ten messages
    // in all.
    for (int i = 0; i < 10; ++i) {
      auto m = next<wv1::ServerMessage>(window_);
      if (!m) return std::nullopt;
      if (const auto* w = m->window(); w && w->window_id == window) return *w;
    }
    return std::nullopt;
  }
};

// A paste that brings HTML and an image shows them in "Pasted and
// dropped" (the text goes into the text window as before); the window
// takes the sizes the participant gives it and is drawn at them.
TEST_F(PastedTest, HtmlAndImagesPastedShowInAWindowThatCanBeResized) {
  auto frames = start_viewing();
  ASSERT_TRUE(next_frame(frames));
  ASSERT_TRUE(next_frame(frames));
  const std::string png = [] {
    // A plain red 40 x 30 image, so a single pixel is enough to recognise it in the rendered
    // window.
    auto bytes = encode_png(RgbaImage::filled(40, 30, 0xFF0000FF));
    return std::string(bytes->begin(), bytes->end());
  }();
  const std::map<std::string, std::string> copied_formats = {
      {"text/plain", "hi"}, {"text/html", "<b>hi</b>"}, {"image/png", png}};
  auto copied = std::make_shared<data::ClipboardOfferSlot>();
  copied->current = data::OfferedClipboard{
      7, {"text/plain", "text/html", "image/png"}, std::make_shared<FixedFormats>(copied_formats), data::DataLease()};
  serve_participant_data({copied, nullptr});
  auto clipboard = open(kClipboardChannelType);
  ASSERT_TRUE(next<dtv1::ClipboardServerMessage>(clipboard));
  ASSERT_TRUE(next<dtv1::ClipboardServerMessage>(clipboard));
  dtv1::ClipboardClientMessage list;
  auto& formats = list.set_format_list();
  formats.selection = dtv1::ClipboardSelection::Clipboard;
  formats.sequence = 7;
  formats.mime_types = copied->current->mime_types;
  send(clipboard, list);
  ASSERT_TRUE(next<dtv1::ClipboardServerMessage>(clipboard));

  auto input = open(kInputChannel);
  key(input, kTextWindowId, 0xFFE3, true);
  key(input, kTextWindowId, 'v', true, 7);
  // Text and pasted content are both awaited, since they reach the record as separate results of
  // one paste.
  ASSERT_TRUE(wait_until([](const DesktopRecord& r) { return r.text == "hi" && r.pasted; }, true));
  auto record = next_record(kPastedWindowId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->geometry->width, 528u);
  EXPECT_TRUE(std::find(record->allowed_actions.begin(), record->allowed_actions.end(), wv1::WindowAction::Resize) !=
              record->allowed_actions.end());
  EXPECT_LT(record->size_hints->min_width, record->size_hints->max_width);
  const PastedContent content{"Pasted", {copied_formats.begin(), copied_formats.end()}};
  auto shown = next_window_picture(frames, kPastedWindowId);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first, kSceneResizeCounter);
  EXPECT_EQ(shown->second, render_pasted(content, 528, 300));
  // Under the three format lines the image itself.
  EXPECT_EQ(std::vector<std::uint8_t>(shown->second.at(6, 106), shown->second.at(6, 106) + 4),
            (std::vector<std::uint8_t>{0xFF, 0, 0, 0xFF}));

  // Asks for 700 x 420 under counter 2, one above the counter the window opened with. The record
  // and the picture must both come back with 2, which ties the new pixels to the new size.
  wv1::ClientMessage configure;
  auto& c = configure.set_configure();
  c.window_id = kPastedWindowId;
  c.geometry = vv1::Rectangle{1290, 550, 700, 420};
  c.resize_counter = 2;
  send(window_, configure);
  record = next_record(kPastedWindowId);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->resize_counter, 2u);
  EXPECT_EQ(record->geometry->width, 700u);
  EXPECT_EQ(record->geometry->height, 420u);
  shown = next_window_picture(frames, kPastedWindowId);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->first, 2u);
  EXPECT_EQ(shown->second, render_pasted(content, 700, 420));
}

// Text dropped on a window shows in "Pasted and dropped"; a press in the
// text window drags its text out, as text and as HTML.
TEST_F(PastedTest, DroppedTextShowsAndTheTextWindowDragsItsTextOut) {
  auto frames = start_viewing();
  auto local = std::make_shared<data::DragTable>();
  local->drags.emplace("d1", data::LocalDrag{{"text/plain"},
                                             std::make_shared<FixedFormats>(
                                                 std::map<std::string, std::string>{{"text/plain", "dropped text"}}),
                                             data::DataLease()});
  // No clipboard this time, just the drag table. The key "d1" must equal the drag id sent below,
  // as that is how the desktop's request finds the text.
  serve_participant_data({nullptr, local});
  auto drag = open(kDragChannelType);
  dtv1::DragClientMessage m;
  auto& start = m.set_start();
  start.drag_id = "d1";
  start.mime_types = {"text/plain"};
  start.actions = {dtv1::DragAction::Copy};
  send(drag, m);
  m.set_enter(dtv1::DragEnter{"d1", "t1", kTextWindowId, 10, 10, kSceneResizeCounter, 1, dtv1::DragAction::Copy});
  send(drag, m);
  // The answer to the enter is read before the drop is sent, so the next message read is the
  // drop's finish.
  ASSERT_TRUE(next<dtv1::DragServerMessage>(drag));
  m.set_drop(dtv1::DragDrop{"d1", "t1", 2, dtv1::DragAction::Copy});
  send(drag, m);
  // The drop reads the text from the participant on the blocking pool.
  auto finish = next<dtv1::DragServerMessage>(drag, true);
  ASSERT_TRUE(finish && finish->finish());
  EXPECT_TRUE(finish->finish()->accepted);
  ASSERT_TRUE(next_record(kPastedWindowId));
  auto shown = next_window_picture(frames, kPastedWindowId);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->second, render_pasted(PastedContent{"Dropped", {{"text/plain", "dropped text"}}}, 528, 300));

  auto input = open(kInputChannel);
  // The less-than sign is typed because it has to be escaped in HTML, which sets the two dragged
  // formats apart by more than their tags.
  for (std::uint32_t k : {std::uint32_t{'a'}, std::uint32_t{'<'}}) key(input, kTextWindowId, k, true);
  ASSERT_TRUE(wait_until([](const DesktopRecord& r) { return r.text == "a<"; }));
  // Refers to the last input sent: two key presses went out, so input_seq_ is 2.
  m.set_source_request(dtv1::DragSourceRequest{1, kTextWindowId, input_seq_});
  send(drag, m);
  auto response = next<dtv1::DragServerMessage>(drag);
  ASSERT_TRUE(response && response->source_response() && response->source_response()->start());
  const auto dragged = *response->source_response()->start();
  EXPECT_EQ(dragged.mime_types, (std::vector<std::string>{"text/plain", "text/html"}));
  for (const auto& [type, bytes] : {std::pair<std::string, std::string>{"text/plain", "a<"},
                                    std::pair<std::string, std::string>{"text/html", "<pre>a&lt;</pre>"}}) {
    // Reads the dragged data as a participant would, by the drag id the desktop chose, in real
    // time with the virtual clock frozen. The plain format must give the text untouched and the
    // HTML one the escaped form.
    auto read = rt_.run(data::fetch_transfer_data(client_, dragged.drag_id, type, data::FormatBudget()),
                        TestRuntime::Time::frozen, std::chrono::seconds(20));
    ASSERT_TRUE(read && *read) << type;
    EXPECT_EQ(read_all(***read), bytes) << type;
  }
}

}  // namespace
}  // namespace norla::testing::agent
