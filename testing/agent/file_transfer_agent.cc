#include "testing/agent/file_transfer_agent.h"

#include <cstdio>
#include <utility>
#include <vector>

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

::google::rpc::Status failure(std::int32_t code, std::string message) {
  ::google::rpc::Status s;
  s.code = code;
  s.message = std::move(message);
  return s;
}

std::string hex(const vft::Sha256Digest& d) {
  std::string out;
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
    if (!*got) {
      read.error = failure(15, "the content ended without its end");
      co_return read;
    }
    if (const auto* data = (*got)->data()) {
      sha.update(*data);
      read.size += data->size();
      if (keep) read.bytes.insert(read.bytes.end(), data->begin(), data->end());
      continue;
    }
    if (const auto* end = (*got)->end()) {
      read.digest = sha.finish();
      read.sent_digest = end->sha256;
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
std::map<std::string, std::string> entry_paths(const vft::FileManifest& manifest) {
  std::map<std::string, std::string> paths;
  for (const auto& e : manifest.entries()) {
    paths[e.file_id] = e.parent_id.empty() ? e.name : paths[e.parent_id] + "/" + e.name;
  }
  return paths;
}

}  // namespace

std::shared_ptr<FileTransferAgent> FileTransferAgent::create(std::shared_ptr<transport::Connection> connection) {
  return std::make_shared<FileTransferAgent>(PassKey{}, std::move(connection));
}

bool FileTransferAgent::serves(std::string_view type) {
  return type == ft::kControlChannelType || type == ft::kContentChannelType;
}

std::optional<transport::IncomingChannel> FileTransferAgent::serve(transport::IncomingChannel incoming) {
  if (incoming.channel_type() != ft::kControlChannelType) return incoming;
  auto channel = incoming.accept();
  if (!channel) return std::nullopt;
  std::function<void(transport::Channel)> take;
  {
    std::lock_guard lock(control_mu_);
    take = control_taker_;
    if (!take) control_.emplace(std::move(*channel));
  }
  if (take) take(std::move(*channel));
  return std::nullopt;
}

void FileTransferAgent::hand_control_to(std::function<void(transport::Channel)> take) {
  std::optional<transport::Channel> taken;
  {
    std::lock_guard lock(control_mu_);
    control_taker_ = take;
    taken = std::exchange(control_, std::nullopt);
  }
  if (taken) take(std::move(*taken));
}

base::Task<bool> FileTransferAgent::send_control(ftv1::FileTransferMessage message) {
  auto items = vft::take_part_file_ids(message);
  vft::ControlPartSplitter splitter(std::move(message), std::move(items));
  for (;;) {
    auto part = vft::split_control_message(splitter);
    if (!part) co_return false;
    if (!*part) co_return true;
    if (!co_await transport::send_message(control_->sender(), **part)) co_return false;
  }
}

base::Task<ReceivedOffer> FileTransferAgent::receive_offer(ftv1::FileTransferOffer offer) {
  ReceivedOffer out;
  if (!control_) {
    out.failure = failure(14, "no control channel");
    co_return out;
  }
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
  for (const auto& e : manifest->entries()) {
    if (e.parent_id.empty()) r.file_ids.push_back(e.file_id);
  }
  const std::uint64_t request_id = r.request_id;
  if (!co_await send_control(std::move(request))) {
    out.failure = failure(14, "the request was not sent");
    co_return out;
  }
  vft::ControlPartJoiner joiner;
  for (;;) {
    auto got = co_await transport::receive_decoded<ftv1::FileTransferMessage>(control_->receiver());
    if (!got || !*got) {
      out.failure = failure(14, "the control channel ended");
      co_return out;
    }
    if (!(*got)->has_response() || (*got)->response()->request_id != request_id) continue;
    auto joined = vft::join_control_parts(joiner, std::move(**got), &*manifest, base::Clock::time_point{});
    if (!joined) {
      out.failure = failure(3, joined.error().message);
      co_return out;
    }
    if (!*joined) continue;
    if ((*joined)->response()->error) {
      out.failure = *(*joined)->response()->error;
      co_return out;
    }
    break;
  }

  // Each regular file on its own channel.
  const auto paths = entry_paths(*manifest);
  ftv1::FileTransferMessage result;
  auto& res = result.set_result();
  res.transfer_id = transfer_id;
  res.last_part = true;
  for (const auto& e : manifest->entries()) {
    if (e.type == ftv1::FileEntryType{1}) {
      auto channel = connection_->open_channel(ft::kContentChannelType);
      if (!channel) {
        out.failure = failure(14, channel.error().text());
        break;
      }
      ftv1::FileContentRequest file;
      file.transfer_id = transfer_id;
      file.set_file_id(e.file_id);
      (void)co_await transport::send_message(channel->sender(), file);
      auto read = co_await read_content(*channel, false);
      if (!read.error && read.size != e.size_bytes) read.error = failure(15, "the file length does not match");
      if (read.error) {
        out.failure = read.error;
        break;
      }
      out.files[paths.at(e.file_id)] = ReceivedFile{read.size, hex(read.digest)};
    }
    res.file_ids.push_back(e.file_id);
  }
  if (out.failure) {
    res.file_ids.clear();
    res.error = out.failure;
  }
  (void)co_await send_control(std::move(result));
  co_return out;
}

}  // namespace norla::testing::agent
