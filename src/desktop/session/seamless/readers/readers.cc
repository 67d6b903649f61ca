/*
 * Turns the messages of one transport channel into session loop events, in arrival order and
 * within a byte budget. forward_server_messages receives a body, decodes it by reader kind, lets
 * the image pass work on it, waits for budget and queues the event together with its permit.
 * forward_frame_messages takes the same path for a frame channel, with its own decode and no image
 * pass. Each task owns its budget, so one busy channel cannot use up the share of another. Failure
 * and closing events carry an empty permit and so never wait for budget.
 */
#include "desktop/session/seamless/readers/readers.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "desktop/session/images/image_cache.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;

// The charge is capped at the whole budget, since a request for more units than exist could not be
// met. With the default budget of 2097152, a 100-byte message costs 612, and one of 2097000 bytes
// costs 2097152 rather than 2097512, so it waits until nothing else is queued.
base::Task<base::Result<base::Semaphore::Permit, base::SemaphoreClosed>> ReaderBudget::admit(
    std::size_t message_bytes) {
  const std::size_t charge = std::min(limit_, message_bytes + kReaderEventCharge);
  co_return co_await units_.acquire(charge);
}

std::string_view reader_type_path_of(ReaderKind kind) {
  namespace p = reader_type_path;
  switch (kind) {
    case ReaderKind::session: return p::kSession;
    case ReaderKind::display: return p::kDisplay;
    case ReaderKind::cursor: return p::kCursor;
    case ReaderKind::window: return p::kWindow;
    case ReaderKind::draw: return p::kDraw;
    case ReaderKind::input: return p::kInput;
    case ReaderKind::application: return p::kApplication;
    case ReaderKind::notification: return p::kNotification;
    case ReaderKind::privilege: return p::kPrivilege;
  }
  // Reached only with a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new kind is left out.
  return p::kSession;
}

namespace {

template <typename Event>
base::Result<LoopEventPayload, std::string> decode_as(const base::Bytes& body) {
  // The message type comes from the event's own `message` member, so an event and its decoder
  // cannot drift apart.
  auto decoded = decltype(Event::message)::decode(body);
  if (!decoded) return base::make_unexpected(decoded.error().text());
  return LoopEventPayload(Event{std::move(*decoded)});
}

}  // namespace

base::Result<LoopEventPayload, std::string> decode_reader_message(ReaderKind kind, const base::Bytes& body) {
  switch (kind) {
    case ReaderKind::session: return decode_as<loop_event::Session>(body);
    case ReaderKind::display: return decode_as<loop_event::Display>(body);
    case ReaderKind::cursor: return decode_as<loop_event::Cursor>(body);
    case ReaderKind::window: return decode_as<loop_event::Window>(body);
    case ReaderKind::draw: return decode_as<loop_event::Draw>(body);
    case ReaderKind::input: return decode_as<loop_event::Input>(body);
    case ReaderKind::application: return decode_as<loop_event::Application>(body);
    case ReaderKind::notification: return decode_as<loop_event::Notification>(body);
    case ReaderKind::privilege: return decode_as<loop_event::Privilege>(body);
  }
  return base::make_unexpected(std::string("unknown reader"));
}

std::string reader_failure_text(ReaderKind kind, const transport::ChannelError& error) {
  return std::string(reader_type_path_of(kind)) + " channel: " + error.text();
}

// The cache is held by shared_ptr because it must outlive this call and because std::function
// copies its target: every copy of one pass then still works on the same cache.
ImagePass make_image_pass(ReaderKind kind) {
  auto cache = std::make_shared<ImageCache>();
  auto icon = [cache](std::optional<::marquen::norla::virtualdesktop::v1::Icon>& i) {
    if (i) {
      for (auto& image : i->images) cache->resolve(image);
    }
  };
  switch (kind) {
    case ReaderKind::cursor:
      return [cache](LoopEventPayload& p) {
        // std::get throws when the payload holds another alternative, so a pass may only be given
        // events decoded for the kind it was made for.
        if (auto* c = std::get<loop_event::Cursor>(p).message.cursor(); c && c->image) cache->resolve(*c->image);
      };
    case ReaderKind::window:
      return [icon](LoopEventPayload& p) {
        if (auto* w = std::get<loop_event::Window>(p).message.window()) icon(w->icon);
      };
    case ReaderKind::notification:
      return [cache, icon](LoopEventPayload& p) {
        auto* n = std::get<loop_event::Notification>(p).message.notification();
        if (!n) return;
        icon(n->app_icon);
        if (n->image) cache->resolve(*n->image);
        for (auto& action : n->actions) icon(action.icon);
      };
    default:
      // An empty function, which callers must test before calling.
      return {};
  }
}

base::Task<void> forward_server_messages(transport::ChannelReceiver channel, base::Sender<LoopEvent> events,
                                         ImagePass pass_images, ReaderKind kind, std::size_t budget_bytes) {
  ReaderBudget budget(budget_bytes);
  for (;;) {
    auto received = co_await channel.receive_message();
    if (!received) {
      if (received.error().kind == transport::ChannelError::Kind::connection_lost) co_return;
      events.send_now(LoopEvent{loop_event::ReaderFailed{reader_failure_text(kind, received.error())}, {}});
      co_return;
    }
    if (!*received) co_return;  // the channel ended
    const base::Bytes body = std::move(**received);
    auto payload = decode_reader_message(kind, body);
    if (!payload) {
      events.send_now(LoopEvent{
          loop_event::ReaderFailed{reader_failure_text(kind, transport::ChannelError::malformed(payload.error()))},
          {}});
      co_return;
    }
    // Done before the wait for budget and in receive order, so a later message finds the images of
    // the earlier ones in the cache.
    if (pass_images) pass_images(*payload);
    // Charged by the size on the wire, not the decoded size. This message is already off the
    // channel while it waits; what the wait holds back is the next receive_message.
    auto permit = co_await budget.admit(body.size());
    if (!permit) co_return;
    // The permit travels inside the event, so its share stays taken for as long as the event keeps
    // it. A false result means the queue takes no more events, and the task ends.
    if (!events.send_now(LoopEvent{std::move(*payload), std::move(*permit)})) co_return;
  }
}

base::Task<void> forward_frame_messages(transport::ChannelReceiver channel, base::Sender<LoopEvent> events,
                                        std::size_t budget_bytes) {
  namespace drawv1 = loop_event::drawv1;
  ReaderBudget budget(budget_bytes);
  std::uint64_t last_frame_id = 0;
  // Captures last_frame_id by reference, so it reports the value at the time of closing: 0 when no
  // frame has started.
  auto closed = [&](bool reset) {
    events.send_now(LoopEvent{loop_event::FrameChannelClosed{last_frame_id, reset}, {}});
  };
  for (;;) {
    auto received = co_await channel.receive_message();
    if (!received) {
      // Only a close by the peer counts as a reset; any other receive error, a clean end and an
      // undecodable message all report false.
      closed(received.error().kind == transport::ChannelError::Kind::peer_closed);
      co_return;
    }
    if (!*received) {
      closed(false);
      co_return;
    }
    const base::Bytes body = std::move(**received);
    auto message = drawv1::FrameMessage::decode(body);
    if (!message) {
      closed(false);
      co_return;
    }
    LoopEventPayload payload;
    if (auto* start = message->frame_start()) {
      last_frame_id = start->frame_id;
      payload = loop_event::FrameStart{start->frame_id, std::move(start->references)};
    } else if (auto* draw = message->window_draw()) {
      payload = loop_event::FrameDraw{std::move(*draw)};
    } else if (auto* end = message->frame_end()) {
      payload = loop_event::FrameEnd{end->frame_id, end->draw_count};
    } else {
      // A message that is none of the three kinds is dropped without an event or a charge, and the
      // channel goes on.
      continue;
    }
    auto permit = co_await budget.admit(body.size());
    if (!permit) co_return;
    if (!events.send_now(LoopEvent{std::move(payload), std::move(*permit)})) co_return;
  }
}

}  // namespace desktop::session
