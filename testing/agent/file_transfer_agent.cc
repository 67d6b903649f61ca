/*
 * Drives the receiving side of file transfers over one connection and also routes control messages
 * to the offer agents on the same machine. serve takes the control channel and starts a reader,
 * which queues responses for receive_offer and passes requests, results and cancels to the agent
 * that owns the transfer id. receive_offer fetches and verifies the manifest, asks for the
 * top-level entries, waits for the confirmation, reads each file on its own channel and reports
 * the result. The control channel must have been served first, or receive_offer fails at once.
 */
#include "testing/agent/file_transfer_agent.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/filetransfer/control_parts.h"
#include "virtualdesktop/filetransfer/manifest.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/framing.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace {

namespace transport = ::virtualdesktop::transport;
namespace vft = ::virtualdesktop::filetransfer;
namespace ft = ::norla::proto::filetransfer;
using ControlSender = ::desktop::session::filetransfer::download::testing::ControlSender;

::google::rpc::Status failure(std::int32_t code, std::string message) {
  ::google::rpc::Status s;
  // The codes follow google.rpc.Code: 14 is unavailable, used when a channel or send fails, 15 is
  // data loss, for content that does not check out, and 3 is invalid argument.
  s.code = code;
  s.message = std::move(message);
  return s;
}

std::string hex(const vft::Sha256Digest& d) {
  std::string out;
  // Two digits and the terminating zero; the byte 10 prints as "0a".
  char buf[3];
  for (auto b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Reads one content channel to its end: the data's digest and size, or the
// failure found.
struct ContentRead {
  std::vector<std::uint8_t> bytes;  // kept only for a manifest
  std::uint64_t size = 0;
  // Computed here from the data received, while sent_digest is what the peer claims. Both are set
  // only once the end part arrives.
  vft::Sha256Digest digest{};
  base::Bytes sent_digest;
  std::optional<::google::rpc::Status> error;
};

base::Task<ContentRead> read_content(transport::Channel& channel, bool keep) {
  ContentRead read;
  vft::Sha256Stream sha;
  for (;;) {
    auto got = co_await transport::receive_decoded<ftv1::FileContent>(channel.receiver());
    if (!got) {
      read.error = failure(14, "the content channel failed: " + got.error().text());
      co_return read;
    }
    // A channel that closes without an end part counts as a failure, so a cut-off stream is not
    // taken for a complete file.
    if (!*got) {
      read.error = failure(15, "the content ended without its end");
      co_return read;
    }
    if (const auto* data = (*got)->data()) {
      // Hash and length are kept up part by part, so without keep a file of any size is checked
      // without being stored.
      sha.update(*data);
      read.size += data->size();
      if (keep) read.bytes.insert(read.bytes.end(), data->begin(), data->end());
      continue;
    }
    if (const auto* end = (*got)->end()) {
      read.digest = sha.finish();
      read.sent_digest = end->sha256;
      // An error reported by the sender wins over a digest mismatch. The length is tested before
      // std::equal, which would otherwise read past the end of a digest shorter than 32 bytes.
      if (end->error) {
        read.error = *end->error;
      } else if (end->sha256.size() != 32 ||
                 !std::equal(read.digest.begin(), read.digest.end(), end->sha256.begin())) {
        read.error = failure(15, "the file digest does not match");
      }
      co_return read;
    }
  }
}

// Where each entry lies inside the offer.
std::map<std::string, std::string, std::less<>> entry_paths(const vft::FileManifest& manifest) {
  std::map<std::string, std::string, std::less<>> paths;
  for (const auto e : manifest.entries()) {
    const std::string name(e.name());
    // Needs parents ahead of their children, as a missing parent would be inserted with an empty
    // path. With "docs" as id 1 and "a.txt" below it as id 2, the second path becomes
    // "docs/a.txt".
    paths[std::string(e.file_id())] = e.parent_id().empty() ? name : paths[std::string(e.parent_id())] + "/" + name;
  }
  return paths;
}

}  // namespace

std::shared_ptr<FileTransferAgent> FileTransferAgent::create(const base::Executor& executor,
                                                             std::shared_ptr<transport::Connection> connection,
                                                             MachineOffers machine_offers) {
  return std::make_shared<FileTransferAgent>(PassKey{}, executor, std::move(connection), std::move(machine_offers));
}

FileTransferAgent::FileTransferAgent(PassKey, const base::Executor& executor,
                                     std::shared_ptr<transport::Connection> connection, MachineOffers machine_offers)
    : executor_(executor), connection_(std::move(connection)), machine_offers_(std::move(machine_offers)) {}

bool FileTransferAgent::serves(std::string_view type) {
  return type == ft::kControlChannelType || type == ft::kContentChannelType;
}

std::optional<transport::IncomingChannel> FileTransferAgent::serve(transport::IncomingChannel incoming) {
  // serves accepts both channel types, but only control channels are taken here; a content channel
  // goes back to the caller to be served elsewhere.
  if (incoming.channel_type() != ft::kControlChannelType) return incoming;
  auto channel = incoming.accept();
  if (!channel) return std::nullopt;
  // Joins the reader to receive_offer. Being unbounded, it lets the reader go on with other
  // messages while no one is waiting for a response.
  auto [responses_tx, responses_rx] = base::unbounded<ftv1::FileTransferMessage>();
  // (Its sender's lock cannot move: made in place.)
  auto control = std::shared_ptr<Control>(new Control{ControlSender(channel->sender()), std::move(responses_rx)});
  {
    std::lock_guard lock(control_mu_);
    if (control_) return std::nullopt;  // one control channel per connection; a second one ends unread
    control_ = control;
  }
  // The reader gets all it needs as arguments and touches no member of the agent. The channel
  // object ends with this call, so its receiver is taken out for the reader.
  base::spawn_detached(executor_, read_control(channel->take_receiver(), std::move(control), std::move(responses_tx),
                                               machine_offers_));
  return std::nullopt;
}

std::shared_ptr<FileTransferAgent::Control> FileTransferAgent::control() const {
  // Gives null until serve has taken a control channel; the shared_ptr keeps the control usable
  // after the lock is released.
  std::lock_guard lock(control_mu_);
  return control_;
}

base::Task<void> FileTransferAgent::read_control(transport::ChannelReceiver receiver, std::shared_ptr<Control> control,
                                                 base::Sender<ftv1::FileTransferMessage> responses,
                                                 MachineOffers offers) {
  auto& clock = base::clock_of(co_await base::asio::this_coro::executor);
  // One answerer per offer agent, each joining the parts of its messages.
  std::vector<std::pair<std::shared_ptr<testing_agent::FileOfferAgent>, testing_agent::FileOfferAgent::ControlAnswers>>
      answerers;
  for (;;) {
    auto got = co_await transport::receive_decoded<ftv1::FileTransferMessage>(receiver);
    // Leaves the loop instead of returning, so that the sender is still marked as ended below.
    if (!got || !*got) break;
    auto& part = **got;
    if (part.has_response()) {
      (void)responses.send_now(std::move(part));
      continue;
    }
    std::string id;
    if (const auto* r = part.request()) id = r->transfer_id;
    if (const auto* r = part.result()) id = r->transfer_id;
    if (const auto* c = part.cancel()) id = c->transfer_id;
    // Asked again for each message, as the machine's offers can change while the connection lasts.
    const auto current = offers ? offers() : std::vector<std::shared_ptr<testing_agent::FileOfferAgent>>{};
    // Offers the machine no longer makes take their answerers with them.
    std::erase_if(answerers, [&](const auto& a) { return std::find(current.begin(), current.end(), a.first) == current.end(); });
    std::shared_ptr<testing_agent::FileOfferAgent> owner;
    for (const auto& o : current) {
      // Null entries are skipped, and if several agents know the id, the last one wins.
      if (o && o->offers(id)) owner = o;
    }
    if (!owner) continue;  // a cancel of the participant's own offer, or an offer the machine withdrew
    auto it = std::find_if(answerers.begin(), answerers.end(), [&](const auto& a) { return a.first == owner; });
    // The answerer is kept between messages because it holds the parts joined so far; a new one
    // each time would lose them.
    if (it == answerers.end()) it = answerers.insert(answerers.end(), {owner, owner->control_answers()});
    if (auto answer = it->second.take(std::move(part), clock.now())) (void)co_await control->out.send(std::move(*answer));
  }
  control->out.mark_ended();
}

base::Task<ReceivedOffer> FileTransferAgent::receive_offer(ftv1::FileTransferOffer offer) {
  ReceivedOffer out;
  auto control = this->control();
  if (!control) {
    out.failure = failure(14, "no control channel");
    co_return out;
  }
  // Held until this coroutine ends. All receives share one response queue and drop responses that
  // are not theirs, so two at once would swallow each other's answers.
  auto turn = co_await receiving_.lock();
  const std::string transfer_id = offer.transfer_id;

  // The manifest, verified against the offer.
  auto manifest_channel = connection_->open_channel(ft::kContentChannelType);
  if (!manifest_channel) {
    out.failure = failure(14, manifest_channel.error().text());
    co_return out;
  }
  ftv1::FileContentRequest ask;
  ask.transfer_id = transfer_id;
  ask.set_manifest(true);
  (void)co_await transport::send_message(manifest_channel->sender(), ask);
  // The bytes are kept this time, because the verifier needs the entries themselves and not just
  // their digest.
  auto manifest_read = co_await read_content(*manifest_channel, true);
  if (manifest_read.error) {
    out.failure = manifest_read.error;
    co_return out;
  }
  auto verifier = vft::ManifestVerifier::create(offer, vft::kNoEntryLimit);
  if (!verifier || !verifier->push(manifest_read.bytes)) {
    out.failure = failure(15, "the manifest does not verify");
    co_return out;
  }
  auto manifest = std::move(*verifier).finish(manifest_read.sent_digest);
  if (!manifest) {
    out.failure = failure(15, manifest.error().message);
    co_return out;
  }

  // Every top-level entry chosen: the participant grants everything below.
  ftv1::FileTransferMessage request;
  auto& r = request.set_request();
  r.request_id = next_request_++;
  r.transfer_id = transfer_id;
  // For a folder "docs" holding "a.txt" and a separate "b.txt", only the ids of "docs" and "b.txt"
  // are sent.
  for (const auto e : manifest->entries()) {
    if (e.parent_id().empty()) r.file_ids.emplace_back(e.file_id());
  }
  // Copied out because r refers into the request, which is moved away by the send below.
  const std::uint64_t request_id = r.request_id;
  if (!co_await control->out.send(std::move(request))) {
    out.failure = failure(14, "the request was not sent");
    co_return out;
  }
  vft::ControlPartJoiner joiner;
  for (;;) {
    auto got = co_await control->responses.recv();
    if (!got) {
      out.failure = failure(14, "the control channel ended");
      co_return out;
    }
    // Skips responses left over from an earlier receive that gave up. response() is not null here,
    // as the reader queues nothing else.
    if (got->response()->request_id != request_id) continue;
    // Every part is given the same fixed time, so to the joiner no time passes between them.
    auto joined = vft::join_control_parts(joiner, std::move(*got), &*manifest, base::Clock::time_point{});
    if (!joined) {
      out.failure = failure(3, joined.error().message);
      co_return out;
    }
    if (!*joined) continue;
    // The peer refused the choice: its own status is passed on, and no result message is sent.
    if ((*joined)->response()->error) {
      out.failure = *(*joined)->response()->error;
      co_return out;
    }
    break;
  }

  // Each regular file on its own channel.
  const auto paths = entry_paths(*manifest);
  // From here on a result is sent whether the files arrive or not; the earlier exits send none.
  ftv1::FileTransferMessage result;
  auto& res = result.set_result();
  res.transfer_id = transfer_id;
  res.last_part = true;
  for (const auto e : manifest->entries()) {
    // Directories have no content to read, but their ids still go into the result as received.
    if (e.is_file()) {
      auto channel = connection_->open_channel(ft::kContentChannelType);
      if (!channel) {
        out.failure = failure(14, channel.error().text());
        // The first failure ends the loop and later files are not tried, though those already
        // received stay in out.files.
        break;
      }
      ftv1::FileContentRequest file;
      file.transfer_id = transfer_id;
      file.set_file_id(std::string(e.file_id()));
      (void)co_await transport::send_message(channel->sender(), file);
      auto read = co_await read_content(*channel, false);
      // Catches a peer whose digest matches what it sent but whose data is longer or shorter than
      // the manifest declared.
      if (!read.error && read.size != e.size_bytes()) read.error = failure(15, "the file length does not match");
      if (read.error) {
        out.failure = read.error;
        break;
      }
      out.files[paths.find(e.file_id())->second] = ReceivedFile{read.size, hex(read.digest)};
    }
    res.file_ids.emplace_back(e.file_id());
  }
  if (out.failure) {
    // A failed transfer reports only the error, so the ids gathered before it are dropped.
    res.file_ids.clear();
    res.error = out.failure;
  }
  (void)co_await control->out.send(std::move(result));
  co_return out;
}

}  // namespace norla::testing::agent
