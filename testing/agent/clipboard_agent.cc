/*
 * Plays the machine's clipboard towards the participants. Two directions meet here: copy() puts
 * the machine's formats in slot_, from which data channels are served, and announces them on each
 * registered clipboard channel, while serve_clipboard answers the participants' offers and has
 * read_offer fetch their bytes into received_. mu_ guards the received offers, the copied files
 * and the registered senders. Additions to received_ go through change(), which wakes wait_until,
 * so a caller can wait for an offer to be read in full.
 */
#include "testing/agent/clipboard_agent.h"

#include <utility>

#include "base/log.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/serve/serve_data.h"
#include "desktop/session/data/source/data_source.h"
#include "testing/agent/fixed_formats.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace {

namespace transport = virtualdesktop::transport;
namespace data = desktop::session::data;
namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

constexpr std::string_view kLog = "testing::agent::clipboard";

dtv1::ClipboardServerMessage status_message() {
  dtv1::ClipboardServerMessage m;
  auto& status = m.set_status();
  status.read_allowed = true;
  status.write_allowed = true;
  status.selections = {dtv1::ClipboardSelection::Clipboard};
  return m;
}

}  // namespace

std::shared_ptr<ClipboardAgent> ClipboardAgent::create(const base::Executor& executor,
                                                       std::shared_ptr<data::DragTable> drags) {
  // PassKey is private, so an agent is made only here and is owned by a shared_ptr, which
  // shared_from_this in serve() needs.
  return std::make_shared<ClipboardAgent>(PassKey{}, executor, std::move(drags));
}

ClipboardAgent::ClipboardAgent(PassKey, const base::Executor& executor, std::shared_ptr<data::DragTable> drags)
    : executor_(executor), drags_(std::move(drags)) {}

// Runs f under mu_, so f must not call received() or anything else that locks it. The counter is
// raised after the lock is released, so that a woken waiter can take mu_ at once.
template <typename F>
void ClipboardAgent::change(F&& f) {
  {
    std::lock_guard lock(mu_);
    f();
  }
  changes_.modify([](std::uint64_t& v) { ++v; });
}

std::optional<transport::IncomingChannel> ClipboardAgent::serve(transport::IncomingChannel incoming) {
  const std::string type = incoming.channel_type();
  if (type != kClipboardChannelType && type != kDataChannelType) return incoming;
  if (type == kDataChannelType) {
    // Each data channel gets the same slot_ that copy() fills, along with the table of drags.
    base::spawn_detached(executor_, data::serve_data_request(std::move(incoming), data::ServedOffers{slot_, drags_}));
    return std::nullopt;
  }
  auto channel = incoming.accept();
  if (!channel) {
    base::log::info(kLog, "a clipboard channel was not accepted", {{"error", channel.error().text()}});
    return std::nullopt;
  }
  base::spawn_detached(executor_, serve_clipboard(shared_from_this(), std::move(*channel)));
  return std::nullopt;
}

void ClipboardAgent::copy(std::vector<std::pair<std::string, std::string>> formats,
                          std::shared_ptr<testing_agent::FileOfferAgent> files) {
  dtv1::ClipboardServerMessage m;
  auto& list = m.set_format_list();
  list.selection = dtv1::ClipboardSelection::Clipboard;
  std::map<std::string, std::string> by_type;
  for (auto& [type, bytes] : formats) {
    list.mime_types.push_back(type);
    // A type given twice is listed twice, but the later bytes replace the earlier ones.
    by_type.insert_or_assign(type, std::move(bytes));
  }
  if (files) {
    list.file_offer = files->offer();
    if (!by_type.count("text/uri-list")) list.mime_types.push_back("text/uri-list");
  }
  std::vector<transport::ChannelSender> peers;
  std::optional<data::DataLease> superseded;
  {
    std::lock_guard lock(mu_);
    copied_files_ = std::move(files);
    list.sequence = next_sequence_++;
    // mu_ is taken before the slot's lock; code that needs both has to keep this order. Holding
    // both while the sequence is drawn and the slot replaced keeps two concurrent copies from
    // leaving the older one current.
    std::lock_guard slot_lock(slot_->mu);
    if (slot_->current) superseded = slot_->current->lease;
    slot_->current = data::OfferedClipboard{list.sequence, list.mime_types,
                                            std::make_shared<FixedFormats>(std::move(by_type)), data::DataLease()};
    // Every paste of the files asks for an offer of its own.
    if (copied_files_) {
      slot_->current->has_files = true;
      slot_->current->files = std::make_shared<testing_agent::CopiedAgentFiles>(copied_files_);
    }
    for (const auto& [id, peer] : peers_) peers.push_back(peer);
  }
  // The replaced offer's lease is cancelled after both locks are released, so nothing the
  // cancelling sets off runs under them.
  if (superseded) superseded->cancel();
  for (auto& peer : peers) {
    // Sender and message are parameters and not captures: a coroutine copies its parameters into
    // its frame, while captures would vanish with the temporary lambda.
    base::spawn_detached(executor_, [](transport::ChannelSender s, dtv1::ClipboardServerMessage m) -> base::Task<void> {
      (void)co_await transport::send_message(s, m);
    }(std::move(peer), m));
  }
}

std::shared_ptr<testing_agent::FileOfferAgent> ClipboardAgent::copied_files() const {
  std::lock_guard lock(mu_);
  return copied_files_;
}

std::vector<ReceivedClipboard> ClipboardAgent::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

base::Task<void> ClipboardAgent::wait_until(std::function<bool(const std::vector<ReceivedClipboard>&)> done) const {
  // Subscribing before the first look keeps a change that lands between the look and the wait from
  // being missed.
  auto changes = changes_.subscribe();
  for (;;) {
    if (done(received())) co_return;
    if (!co_await changes.changed()) co_return;
  }
}

base::Task<void> ClipboardAgent::serve_clipboard(std::shared_ptr<ClipboardAgent> self, Channel channel) {
  auto sender = channel.sender();
  if (!co_await transport::send_message(sender, status_message())) co_return;
  dtv1::ClipboardServerMessage ended;
  ended.set_snapshot_ended();
  if (!co_await transport::send_message(sender, ended)) co_return;
  std::uint64_t peer_id = 0;
  {
    // The sender is registered only after the status and the end of the snapshot went out, so an
    // announcement from copy() cannot overtake them.
    std::lock_guard lock(self->mu_);
    peer_id = self->next_peer_++;
    self->peers_.emplace(peer_id, sender);
  }
  for (;;) {
    auto got = co_await transport::receive_decoded<dtv1::ClipboardClientMessage>(channel.receiver());
    if (!got || !*got) break;
    const auto* list = (**got).format_list();
    if (!list) continue;
    // A list for another selection is answered as well, with its own selection and sequence
    // echoed, but only the CLIPBOARD one is read.
    dtv1::ClipboardServerMessage answer;
    auto& response = answer.set_format_list_response();
    response.selection = list->selection;
    response.sequence = list->sequence;
    if (!co_await transport::send_message(sender, answer)) break;
    if (list->selection != dtv1::ClipboardSelection::Clipboard) continue;
    // Reading runs as its own task, so this loop goes on answering newer offers while the formats
    // are fetched.
    base::spawn_detached(self->executor_, read_offer(self, channel.connection(), *list));
  }
  std::lock_guard lock(self->mu_);
  self->peers_.erase(peer_id);
}

base::Task<void> ClipboardAgent::read_offer(std::shared_ptr<ClipboardAgent> self,
                                            std::shared_ptr<transport::Connection> connection,
                                            dtv1::ClipboardFormatList list) {
  const std::uint64_t sequence = list.sequence;
  self->change([&] { self->received_.push_back(ReceivedClipboard{sequence, list.mime_types, {}, {}, list.file_offer}); });
  const std::size_t index = self->received().size() - 1;
  for (const auto& type : list.mime_types) {
    dtv1::ClipboardSource source;
    source.selection = dtv1::ClipboardSelection::Clipboard;
    source.sequence = sequence;
    auto store = co_await data::fetch_transfer_data(connection, source, type, data::FormatBudget());
    std::string bytes = store ? read_all(**store) : std::string();
    self->change([&] {
      // The entry is looked up by index each time, because received_ may have grown and moved its
      // entries while the fetch was awaited.
      auto& entry = self->received_[index];
      if (store) {
        entry.formats.insert_or_assign(type, std::move(bytes));
      } else {
        // A failure is recorded too, since ReceivedClipboard::complete() counts both maps and a
        // paste would otherwise wait for a format that will not come.
        entry.failures.insert_or_assign(type, store.error().message);
      }
    });
  }
}

}  // namespace norla::testing::agent
