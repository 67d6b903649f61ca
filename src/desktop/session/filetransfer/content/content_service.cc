#include "desktop/session/filetransfer/content/content_service.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/blocking.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/preparation/prepared_entry.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "norla/proto/filetransfer/transfer_status.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::filetransfer {

namespace {

namespace ft = ::norla::proto::filetransfer;
using transport::ErrorCode;

constexpr std::string_view kLog = "desktop_session::filetransfer";
constexpr auto kRequestWait = std::chrono::seconds(30);
constexpr auto kEndWait = std::chrono::seconds(30);
constexpr std::size_t kPieceBytes = 262144;

pb::FileContent data_part(base::Bytes bytes) {
  pb::FileContent c;
  c.set_data(std::move(bytes));
  return c;
}

pb::FileContent end_part(base::Bytes sha256, std::optional<Status> error) {
  pb::FileContent c;
  auto& end = c.set_end();
  end.sha256 = std::move(sha256);
  end.error = std::move(error);
  return c;
}

base::Bytes digest_bytes(vft::Sha256Stream& sha) {
  auto d = sha.finish();
  return base::Bytes::copy_from(std::span<const std::uint8_t>(d.data(), d.size()));
}

base::Task<bool> send(transport::Channel& channel, const pb::FileContent& content) {
  co_return (co_await transport::send_message(channel.sender(), content)).has_value();
}

// The reads of one file stream: each batch of pieces is one job of the
// blocking pool that reads them, and another that hashes them, started as
// the batch is sent together with the read of the next one, once the batch
// before was hashed. Reading, hashing and the transport so overlap, SHA-256
// (the slowest) never waits for a read, memory stays at two batches, and no
// pool thread waits for the session's credit. Batches start at one piece, so
// the first bytes go out after one read, and double up to kBatchPieces, so a
// long file costs one hand-off to the pool for several pieces.
struct PieceFailed {
  Status status;
};
struct JobFailed {};  // the read job itself failed
struct EndConfirmed {};
using Piece = std::variant<base::Bytes, PieceFailed, JobFailed, EndConfirmed>;
// Pieces in file order; only the last may be anything but bytes, and then
// the stream ends with it.
using Batch = std::vector<Piece>;
constexpr std::size_t kBatchPieces = 8;  // 2 MiB

// The piece at `position`, or at the declared end the check that nothing
// follows.
Piece read_piece(FileSource& source, std::uint64_t position, std::uint64_t declared) {
  try {
    if (position >= declared) {
      auto r = source.read_at(declared, 0);
      if (!r) return PieceFailed{std::move(r.error())};
      if (!r->empty()) return PieceFailed{data::new_status(data::Code::data_loss, "the file exceeds its declared length")};
      return EndConfirmed{};
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, declared - position));
    auto r = source.read_at(position, want);
    if (!r) return PieceFailed{std::move(r.error())};
    if (r->empty() || r->size() > want) {
      return PieceFailed{data::new_status(data::Code::aborted, "the file changed since it was offered")};
    }
    return std::move(*r);
  } catch (const std::exception&) {
    return JobFailed{};
  }
}

// Up to `pieces` pieces from `position`, and the end check when they
// reach the declared end.
Batch read_batch(FileSource& source, std::uint64_t position, std::uint64_t declared, std::size_t pieces) {
  Batch batch;
  for (std::size_t n = 0; n < pieces; ++n) {
    batch.push_back(read_piece(source, position, declared));
    const auto* bytes = std::get_if<base::Bytes>(&batch.back());
    if (!bytes) return batch;
    position += bytes->size();
    if (position >= declared) break;
  }
  // The batch that reaches the end takes the end check too.
  if (position >= declared) batch.push_back(read_piece(source, position, declared));
  return batch;
}

base::Task<Batch> read_next(std::shared_ptr<FileSource> source, std::uint64_t position, std::uint64_t declared,
                            std::size_t pieces) {
  co_return co_await base::spawn_blocking([&] { return read_batch(*source, position, declared, pieces); });
}

// Hashes the bytes of a batch, in file order.
base::Task<void> hash_next(std::shared_ptr<vft::Sha256Stream> sha, std::vector<base::Bytes> pieces) {
  co_await base::spawn_blocking([&] {
    for (const auto& piece : pieces) sha->update(piece.span());
  });
}

// The batch being read, or nothing when the channel ended first.
base::Task<std::optional<Batch>> next_batch(transport::Channel& channel, base::JoinHandle<Batch>& reading) {
  auto raced = co_await base::race(base::RaceStart::in_order, channel.sender().wait_ended(), reading.join());
  if (raced.index() == 0) co_return std::nullopt;
  auto& got = std::get<1>(raced);
  co_return got ? std::move(*got) : Batch{JobFailed{}};
}

// The stream branch of a file; the lease branch races it from outside.
base::Task<FileStreamOutcome> send_file(transport::Channel& channel, const std::string& transfer_id,
                                        const ServedFile& file, TransferProgress& progress) {
  auto admitted = data::begin_data_operation();
  if (!admitted) {
    (void)co_await send(channel, end_part({}, std::move(admitted.error())));
    co_return FileStreamOutcome::stopped;
  }
  const data::DataOperationGuard guard = std::move(*admitted);
  auto ex = co_await base::asio::this_coro::executor;
  const std::uint64_t declared = file.entry.size_bytes;
  auto sha = std::make_shared<vft::Sha256Stream>();
  std::size_t pieces = 1;
  base::JoinHandle<Batch> reading = base::spawn(ex, read_next(file.source, 0, declared, pieces));
  base::JoinHandle<void> hashing;  // of the batch before the one being sent
  // Whether every batch before was hashed.
  auto hashed = [&]() -> base::Task<bool> {
    if (!hashing) co_return true;
    auto job = std::move(hashing);
    hashing = {};
    co_return (co_await job.join()).has_value();
  };
  progress.add_file_bytes(transfer_id, file.entry.file_id, file.entry.name, 0);
  std::uint64_t position = 0;
  std::optional<Status> failure;
  for (bool more = true; more;) {
    auto batch = co_await next_batch(channel, reading);
    if (!batch) co_return FileStreamOutcome::stopped;
    // This batch is hashed, and the next one read, while this one is sent,
    // unless it ends the stream.
    if (!co_await hashed()) {
      failure = data::new_status(data::Code::internal, "the file could not be read");
      break;
    }
    std::vector<base::Bytes> bytes;
    for (const auto& piece : *batch) {
      if (const auto* b = std::get_if<base::Bytes>(&piece)) bytes.push_back(*b);
    }
    hashing = base::spawn(ex, hash_next(sha, std::move(bytes)));
    if (std::holds_alternative<base::Bytes>(batch->back())) {
      std::uint64_t after = position;
      for (const auto& piece : *batch) after += std::get<base::Bytes>(piece).size();
      pieces = std::min(2 * pieces, kBatchPieces);
      reading = base::spawn(ex, read_next(file.source, after, declared, pieces));
    }
    for (auto& piece : *batch) {
      if (auto* failed = std::get_if<PieceFailed>(&piece)) {
        failure = std::move(failed->status);
        more = false;
        break;
      }
      if (std::holds_alternative<JobFailed>(piece)) {
        failure = data::new_status(data::Code::internal, position < declared ? "the file could not be read"
                                                                             : "the file end could not be verified");
        more = false;
        break;
      }
      if (std::holds_alternative<EndConfirmed>(piece)) {
        more = false;
        break;
      }
      auto& bytes = std::get<base::Bytes>(piece);
      position += bytes.size();
      if (!file.lease.is_active()) co_return FileStreamOutcome::cancelled;
      if (!co_await send(channel, data_part(std::move(bytes)))) co_return FileStreamOutcome::stopped;
      progress.add_file_bytes(transfer_id, file.entry.file_id, file.entry.name, position);
    }
  }
  if (!failure && !co_await hashed()) failure = data::new_status(data::Code::internal, "the file could not be read");
  if (!file.lease.is_active()) co_return FileStreamOutcome::cancelled;
  if (failure) {
    base::log::info(kLog, "a file stopped being sent",
                    {{"message", std::to_string(failure->code) + ": " + failure->message}});
    (void)co_await send(channel, end_part({}, std::move(failure)));
    co_return FileStreamOutcome::stopped;
  }
  co_return co_await send(channel, end_part(digest_bytes(*sha), std::nullopt)) ? FileStreamOutcome::completed
                                                                               : FileStreamOutcome::stopped;
}

base::Task<void> send_manifest(vft::FileManifest manifest, transport::Channel& channel, const data::DataLease& lease) {
  vft::ManifestChunks chunks(std::move(manifest));
  vft::Sha256Stream sha;
  while (auto chunk = chunks.next()) {
    sha.update(*chunk);
    if (!lease.is_active()) co_return;
    if (!co_await send(channel, data_part(std::move(*chunk)))) co_return;
  }
  if (!lease.is_active()) co_return;
  (void)co_await send(channel, end_part(digest_bytes(sha), std::nullopt));
  channel.close(ErrorCode::NoError);
}

// Waits for the session to end the channel after a delivered file.
base::Task<bool> ended_by_session(transport::Channel& channel) {
  auto got = co_await base::timeout(kEndWait, channel.receive_message());
  co_return got && got->has_value() && !got->value().has_value();
}

}  // namespace

std::optional<ServedFile> resolve_served_file(const LocalOffer* offer, const std::string& file_id) {
  if (!offer || !offer->manifest) return std::nullopt;
  auto entry = offer->manifest->entry(file_id);
  if (!entry) return std::nullopt;
  auto source = offer->sources.find(file_id);
  if (source == offer->sources.end() || !source->second) return std::nullopt;
  return ServedFile{entry->to_proto(), source->second, offer->lease};
}

base::Task<ManifestStreamOutcome> stream_offer_manifest(vft::FileManifest manifest, transport::Channel& channel,
                                                        data::DataLease lease) {
  if (!lease.is_active()) co_return ManifestStreamOutcome::lease_ended;
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(),
                                   send_manifest(std::move(manifest), channel, lease));
  if (raced.index() == 0 || !lease.is_active()) co_return ManifestStreamOutcome::lease_ended;
  co_return ManifestStreamOutcome::finished;
}

base::Task<FileStreamOutcome> stream_offered_file(transport::Channel& channel, const std::string& transfer_id,
                                                  ServedFile file, TransferProgress progress) {
  if (!file.lease.is_active()) co_return FileStreamOutcome::cancelled;
  auto raced = co_await base::race(base::RaceStart::in_order, file.lease.cancelled(),
                                   send_file(channel, transfer_id, file, progress));
  if (raced.index() == 0) co_return FileStreamOutcome::cancelled;
  co_return std::get<1>(raced);
}

base::Task<void> send_content_error(transport::Channel& channel, Status status) {
  (void)co_await send(channel, end_part({}, std::move(status)));
  channel.close(ErrorCode::NoError);
}

base::Task<void> serve_content_channel(transport::IncomingChannel incoming, std::shared_ptr<TransferTable> table) {
  auto slot = table->take_content_channel();
  if (!slot) {
    base::log::info(kLog, "a content channel is refused: the session reads too many at once", {});
    co_return incoming.refuse(transport::OpenFailureReason::ResourceShortage);
  }
  auto accepted = incoming.accept();
  if (!accepted) co_return;
  transport::Channel channel = std::move(*accepted);
  auto first =
      co_await base::timeout(kRequestWait, transport::receive_decoded<pb::FileContentRequest>(channel.receiver()));
  if (!first || !*first || !**first) co_return;
  const pb::FileContentRequest request = std::move(***first);

  if (request.manifest() && *request.manifest()) {
    auto found =
        table->with_local_offers([&](auto& offers) -> std::optional<std::pair<vft::FileManifest, data::DataLease>> {
          auto it = offers.find(request.transfer_id);
          if (it == offers.end() || !it->second.manifest) return std::nullopt;
          return std::pair{*it->second.manifest, it->second.lease};
        });
    if (!found) {
      co_await send_content_error(channel, ft::to_status(ft::kManifestNotOffered));
      co_return;
    }
    if (co_await stream_offer_manifest(std::move(found->first), channel, found->second) ==
        ManifestStreamOutcome::lease_ended) {
      channel.close(ErrorCode::Cancelled);
    }
    co_return;
  }
  const std::string* file_id = request.file_id();
  if (!file_id || file_id->empty()) {
    co_await send_content_error(channel, ft::to_status(ft::kNothingRequested));
    co_return;
  }
  auto served = table->with_local_offers([&](auto& offers) {
    auto it = offers.find(request.transfer_id);
    const bool chosen = it != offers.end() && it->second.chosen.contains(*file_id);
    return resolve_served_file(chosen ? &it->second : nullptr, *file_id);
  });
  if (!served) {
    co_await send_content_error(channel, ft::to_status(ft::kFileNotOffered));
    co_return;
  }
  data::DataLease lease = served->lease;
  switch (co_await stream_offered_file(channel, request.transfer_id, std::move(*served), table->progress())) {
    case FileStreamOutcome::cancelled:
      channel.close(ErrorCode::Cancelled);
      co_return;
    case FileStreamOutcome::stopped:
      channel.close(ErrorCode::NoError);
      co_return;
    case FileStreamOutcome::completed:
      channel.close(ErrorCode::NoError);
      break;
  }
  auto acknowledged = co_await base::race(base::RaceStart::in_order, lease.cancelled(), ended_by_session(channel));
  if (acknowledged.index() == 1 && std::get<1>(acknowledged) && lease.is_active()) {
    table->progress().mark_file_done(request.transfer_id, *file_id);
  }
}

}  // namespace desktop::session::filetransfer
