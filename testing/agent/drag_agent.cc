/*
 * Plays the remote machine on a drag channel: it answers the peer's drag messages from canned data
 * and records what it receives. Once serve() accepts a channel, a detached serve_drags() loop
 * reads one message at a time and stores it, answers it, or hands a drop to its own read_drop()
 * task. Setters and getters share state with these tasks through mu_, which is released before
 * every co_await and before calling a test's callback. Drags that start here are entered in
 * offered_, whose separate mutex is not taken while mu_ is held.
 */
#include "testing/agent/drag_agent.h"

#include <utility>

#include "base/log.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "testing/agent/fixed_formats.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace {

namespace transport = virtualdesktop::transport;
namespace data = desktop::session::data;
namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

constexpr std::string_view kLog = "testing::agent::drag";

// Takes both arguments by value, so the coroutine frame owns them until the send ends. A failed
// send is ignored.
base::Task<void> say(transport::ChannelSender sender, dtv1::DragServerMessage m) {
  (void)co_await transport::send_message(sender, m);
}

}  // namespace

std::shared_ptr<DragAgent> DragAgent::create(const base::Executor& executor) {
  // The object must be owned by a shared_ptr, because serve() calls shared_from_this(). The
  // private PassKey lets make_shared reach a public constructor.
  return std::make_shared<DragAgent>(PassKey{}, executor);
}

DragAgent::DragAgent(PassKey, const base::Executor& executor) : executor_(executor) {}

// Returns the channel untouched when its type is not the drag type, so the caller can offer it
// elsewhere. An empty result means it was consumed here, whether or not accepting it succeeded.
std::optional<transport::IncomingChannel> DragAgent::serve(transport::IncomingChannel incoming) {
  if (incoming.channel_type() != kDragChannelType) return incoming;
  auto channel = incoming.accept();
  if (!channel) {
    base::log::info(kLog, "a drag channel was not accepted", {{"error", channel.error().text()}});
    return std::nullopt;
  }
  // The shared_ptr passed in keeps the agent alive for as long as the detached loop runs.
  base::spawn_detached(executor_, serve_drags(shared_from_this(), std::move(*channel)));
  return std::nullopt;
}

// Affects later presses only: a drag already started serves its own copy of the bytes.
void DragAgent::set_drag_out(std::vector<std::pair<std::string, std::string>> formats) {
  std::lock_guard lock(mu_);
  drag_out_ = std::move(formats);
}

void DragAgent::set_drag_out_files(std::shared_ptr<testing_agent::FileOfferAgent> files) {
  std::lock_guard lock(mu_);
  drag_out_files_ = std::move(files);
}

std::shared_ptr<testing_agent::FileOfferAgent> DragAgent::drag_out_files() const {
  std::lock_guard lock(mu_);
  return drag_out_files_;
}

void DragAgent::set_window_drag(std::uint64_t window_id, std::vector<std::pair<std::string, std::string>> formats,
                                std::shared_ptr<testing_agent::FileOfferAgent> files) {
  std::lock_guard lock(mu_);
  window_drags_.insert_or_assign(window_id, WindowDrag{std::move(formats), std::move(files)});
}

void DragAgent::set_window_drag_source(std::uint64_t window_id, DragSource source) {
  std::lock_guard lock(mu_);
  window_sources_.insert_or_assign(window_id, std::move(source));
}

void DragAgent::set_on_drop(
    std::function<void(const std::shared_ptr<transport::Connection>&, const ReceivedDrop&)> f) {
  std::lock_guard lock(mu_);
  on_drop_ = std::move(f);
}

// Returns a copy made under the lock, so the caller can go through it while tasks add more drops.
std::vector<ReceivedDrop> DragAgent::drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}

std::vector<dtv1::DragEnter> DragAgent::enters() const {
  std::lock_guard lock(mu_);
  return enters_;
}

std::vector<dtv1::DragFinish> DragAgent::finishes() const {
  std::lock_guard lock(mu_);
  return finishes_;
}

std::vector<dtv1::DragCancel> DragAgent::cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

base::Task<void> DragAgent::serve_drags(std::shared_ptr<DragAgent> self, Channel channel) {
  auto sender = channel.sender();
  for (;;) {
    auto got = co_await transport::receive_decoded<dtv1::DragClientMessage>(channel.receiver());
    // Ends on a failed receive and also on a successful one that carries no message.
    if (!got || !*got) break;
    const auto& m = **got;
    dtv1::DragServerMessage answer;
    if (const auto* start = m.start()) {
      std::lock_guard lock(self->mu_);
      // Kept by drag id because the drop message is not the source of the types or the file offer;
      // read_drop() looks them up here.
      self->entered_[start->drag_id] = start->mime_types;
      self->file_offers_[start->drag_id] = start->file_offer;
      continue;
    } else if (const auto* enter = m.enter()) {
      {
        std::lock_guard lock(self->mu_);
        self->enters_.push_back(*enter);
        self->points_[enter->drag_id] = Point{enter->window_id, enter->x, enter->y};
      }
      answer.set_status({enter->drag_id, enter->target_id, enter->sequence, true, dtv1::DragAction::Copy, std::nullopt});
    } else if (const auto* position = m.position()) {
      {
        std::lock_guard lock(self->mu_);
        // Only the coordinates change, so the window from the last enter stays. An enter into
        // window 7 at 10,20 and then a position of 15,25 leave window 7 at 15,25.
        auto& point = self->points_[position->drag_id];
        point.x = position->x;
        point.y = position->y;
      }
      answer.set_status(
          {position->drag_id, position->target_id, position->sequence, true, dtv1::DragAction::Copy, std::nullopt});
    } else if (const auto* drop = m.drop()) {
      // Runs as its own task so that slow fetches don't stop this loop from reading further
      // messages. It sends the finish itself through a copy of the sender.
      base::spawn_detached(self->executor_, read_drop(self, channel.connection(), sender, *drop));
      continue;
    } else if (const auto* request = m.source_request()) {
      auto& response = answer.set_source_response();
      response.request_id = request->request_id;
      std::map<std::string, std::string> formats;
      std::vector<std::string> types;
      std::string drag_id;
      std::shared_ptr<testing_agent::FileOfferAgent> files;
      std::vector<std::pair<std::string, std::string>> dragged;
      DragSource source;
      {
        std::lock_guard lock(self->mu_);
        auto window = self->window_drags_.find(request->source_window_id);
        // An entry for the window wins even when its formats are empty. With such an entry for
        // window 5 and text set by set_drag_out(), a press in window 5 still gets not_found.
        const bool own = window != self->window_drags_.end();
        files = own ? window->second.files : self->drag_out_files_;
        dragged = own ? window->second.formats : self->drag_out_;
        if (auto s = self->window_sources_.find(request->source_window_id);
            !own && dragged.empty() && s != self->window_sources_.end()) {
          source = s->second;
        }
      }
      if (source) dragged = source();  // outside the lock: it reads its owner's state
      for (const auto& [type, bytes] : dragged) {
        types.push_back(type);
        // If a type is listed twice, the last bytes win, while types keeps both mentions.
        formats.insert_or_assign(type, bytes);
      }
      if (!types.empty()) {
        std::lock_guard lock(self->mu_);
        // Numbers are used up only by drags that start: the first is machine-drag-1, and a refused
        // press leaves the next number unchanged.
        drag_id = "machine-drag-" + std::to_string(self->next_drag_++);
      }
      // Files alone don't start a drag; at least one format is needed.
      if (types.empty()) {
        response.set_error(data::new_status(data::Code::not_found, "no drag at the press"));
      } else {
        {
          std::lock_guard lock(self->offered_->mu);
          // Entered before the answer is sent, so the data is already there when the peer learns
          // the drag id and asks for it.
          self->offered_->drags.insert_or_assign(
              drag_id, data::LocalDrag{types, std::make_shared<FixedFormats>(std::move(formats)), data::DataLease()});
        }
        auto& start = response.set_start();
        start.drag_id = drag_id;
        start.source_window_id = request->source_window_id;
        start.input_seq = request->input_seq;
        start.mime_types = std::move(types);
        start.actions = {dtv1::DragAction::Copy};
        if (files) start.file_offer = files->offer();
      }
    } else if (const auto* finish = m.finish()) {
      std::lock_guard lock(self->mu_);
      self->finishes_.push_back(*finish);
      continue;
    } else if (const auto* cancel = m.cancel()) {
      std::lock_guard lock(self->mu_);
      self->cancels_.push_back(*cancel);
      continue;
    } else {
      continue;  // leave, status, start response, source cancel
    }
    if (!co_await transport::send_message(sender, answer)) break;
  }
}

base::Task<void> DragAgent::read_drop(std::shared_ptr<DragAgent> self, std::shared_ptr<transport::Connection> connection,
                                      transport::ChannelSender sender, dtv1::DragDrop drop) {
  ReceivedDrop received;
  received.drag_id = drop.drag_id;
  {
    std::lock_guard lock(self->mu_);
    // An id with no recorded start gives an empty type list here, so nothing is fetched for it.
    received.mime_types = self->entered_[drop.drag_id];
    received.file_offer = self->file_offers_[drop.drag_id];
    const auto point = self->points_[drop.drag_id];
    received.window_id = point.window_id;
    received.x = point.x;
    received.y = point.y;
  }
  for (const auto& type : received.mime_types) {
    auto store = co_await data::fetch_transfer_data(connection, drop.drag_id, type, data::FormatBudget());
    if (store) {
      received.formats.insert_or_assign(type, read_all(**store));
    } else {
      // One failed type doesn't stop the others. If text arrives and an image fails, formats holds
      // the text, failures holds the image's error, and the drop still counts as taken.
      received.failures.insert_or_assign(type, store.error().message);
    }
  }
  dtv1::DragServerMessage finish;
  // A drop of files alone is taken too: they are received after the finish.
  const bool taken = !received.formats.empty() || received.file_offer.has_value();
  finish.set_finish({drop.drag_id, drop.target_id, taken, dtv1::DragAction::Copy, std::nullopt});
  std::function<void(const std::shared_ptr<transport::Connection>&, const ReceivedDrop&)> on_drop;
  {
    std::lock_guard lock(self->mu_);
    // Recorded before the finish goes out, so a test that has seen the finish finds the drop in
    // drops().
    self->drops_.push_back(received);
    // Copied under the lock and called after it is released, so the callback may use the agent's
    // own methods without deadlocking on mu_.
    on_drop = self->on_drop_;
  }
  co_await say(std::move(sender), std::move(finish));
  if (on_drop) on_drop(connection, received);
}

}  // namespace norla::testing::agent
