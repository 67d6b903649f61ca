/*
 * Plays the sending side of a file transfer against a real transport, from entries held in memory,
 * generated or read from disk. The add calls fill a shared State; serving then hands each content
 * or control channel to a detached coroutine that owns a shared_ptr to that State, so it may
 * outlive the agent. Content channels stream the manifest or one file, ending with a digest, while
 * control channels turn a client's choice into an answer and log what arrived. The mutex covers
 * the log, the digests and the snapshot of the faults, but entries and sources are read without
 * it, so add everything before serving begins.
 */
#include "testing/agent/file_offer_agent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <utility>

#include "base/clock.h"
#include "base/task.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "virtualdesktop/filetransfer/control_parts.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"

namespace testing_agent {

namespace ft = virtualdesktop::filetransfer;
namespace transport = virtualdesktop::transport;

namespace {

constexpr const char* kControlType = "marquen.norla.filetransfer.v1";
constexpr const char* kContentType = "marquen.norla.filetransfer.v1.content";

pb::FileEntry make_entry(std::string id, std::string parent, std::string name, pb::FileEntryType type,
                         std::uint64_t size) {
  pb::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  e.name = std::move(name);
  e.type = type;
  e.size_bytes = size;
  return e;
}

// Eight bytes per mixing step, so the stand-in is never the slow side.
void generate(std::uint32_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  // Each word depends only on the seed and its index, so a read at any offset gives the same bytes
  // without generating those before it. Multiplication binds tighter than ^, so the seed is mixed
  // into the product.
  auto word = [seed](std::uint64_t index) {
    std::uint64_t x = index * 0x9e3779b97f4a7c15ull ^ seed;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    return x ^ (x >> 32);
  };
  // Offset 13 with 20 bytes: the head writes bytes 13 to 15, two whole words cover 16 to 31, and
  // the tail writes byte 32. The shifts take the lowest byte first, which agrees with the memcpy
  // on a little-endian machine, so differently split reads match there.
  std::size_t i = 0;
  // The unaligned head and tail byte by byte, the rest a word at a time.
  for (; i < out.size() && (offset + i) % 8 != 0; ++i) out[i] = static_cast<std::uint8_t>(word((offset + i) / 8) >> ((offset + i) % 8 * 8));
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = word((offset + i) / 8);
    std::memcpy(out.data() + i, &w, 8);
  }
  for (; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(word((offset + i) / 8) >> ((offset + i) % 8 * 8));
}

base::Task<bool> send_content(const transport::ChannelSender& tx, pb::FileContent message) {
  co_return static_cast<bool>(co_await transport::send_message(tx, message));
}

base::Task<bool> send_data(const transport::ChannelSender& tx, base::Bytes bytes) {
  pb::FileContent c;
  c.part = std::move(bytes);
  co_return co_await send_content(tx, std::move(c));
}

base::Task<bool> send_end(const transport::ChannelSender& tx, base::Bytes digest) {
  pb::FileContentEnd end;
  end.sha256 = std::move(digest);
  pb::FileContent c;
  c.part = std::move(end);
  co_return co_await send_content(tx, std::move(c));
}

base::Bytes bytes_of(std::span<const std::uint8_t> s) { return base::Bytes::copy_from(s); }

}  // namespace

void FileOfferAgent::add_directory(std::string id, std::string parent, std::string name) {
  // A directory gets no source, so a content request for its id ends without any data.
  st_->entries.push_back(make_entry(std::move(id), std::move(parent), std::move(name), pb::FileEntryType::Directory, 0));
}

void FileOfferAgent::add_file(std::string id, std::string parent, std::string name, std::string bytes) {
  // std::function needs a copyable target, so the bytes sit behind a shared_ptr and copies of the
  // source share one buffer. The fill does no bounds check: callers keep offset plus length within
  // the entry's size.
  auto data = std::make_shared<const std::string>(std::move(bytes));
  st_->sources[id] = Source{[data](std::uint64_t offset, std::span<std::uint8_t> out) {
    std::copy_n(data->data() + offset, out.size(), out.data());
  }};
  // The id is moved only here, after it has served as the key in sources; swapping the two
  // statements would file the source under a moved-from string.
  st_->entries.push_back(make_entry(std::move(id), std::move(parent), std::move(name), pb::FileEntryType::File, data->size()));
}

void FileOfferAgent::add_generated_file(std::string id, std::string parent, std::string name, std::uint64_t size,
                                        std::uint32_t seed) {
  st_->sources[id] = Source{[seed](std::uint64_t offset, std::span<std::uint8_t> out) { generate(seed, offset, out); }};
  st_->entries.push_back(make_entry(std::move(id), std::move(parent), std::move(name), pb::FileEntryType::File, size));
}

base::Result<void, std::string> FileOfferAgent::add_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // Ids go on from the number of entries: with three already added, the first item found becomes
  // "4". Ids chosen by hand must stay clear of these numbers, since sources are keyed by id.
  std::uint64_t next = st_->entries.size() + 1;
  // A std::function lets the lambda call itself by name. It captures by reference, which holds
  // because it is not used after this call returns.
  std::function<base::Result<void, std::string>(const fs::path&, const std::string&)> walk =
      [&](const fs::path& dir, const std::string& parent) -> base::Result<void, std::string> {
    // Directory iteration has no fixed order, so sorting gives the same ids and the same manifest
    // on each run over an unchanged folder.
    std::vector<fs::directory_entry> items{fs::directory_iterator(dir), fs::directory_iterator()};
    std::sort(items.begin(), items.end());
    for (const auto& item : items) {
      const std::string id = std::to_string(next++);
      const std::string name = item.path().filename().string();
      if (item.is_directory()) {
        // The directory is recorded before its contents are walked, so a parent comes before its
        // children in the entries. An error below stops the whole walk, but entries added so far
        // stay.
        add_directory(id, parent, name);
        if (auto r = walk(item.path(), id); !r) return r;
      } else if (item.is_regular_file()) {
        // Only the path is kept, and each fill opens and closes the file itself, so a large folder
        // holds no descriptors between reads.
        auto path = std::make_shared<const fs::path>(item.path());
        st_->sources[id] = Source{[path](std::uint64_t offset, std::span<std::uint8_t> out) {
          const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return;
          std::size_t got = 0;
          // pread may deliver less than asked, so the loop goes on from the first missing byte
          // until the span is full, the file ends or a read fails.
          while (got < out.size()) {
            const ssize_t k = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
            if (k <= 0) break;
            got += static_cast<std::size_t>(k);
          }
          ::close(fd);
        }};
        // The size is fixed at the time of the walk; the offer's total and the length of the
        // stream both rest on it, so the file should not change afterwards.
        st_->entries.push_back(make_entry(id, parent, name, pb::FileEntryType::File, item.file_size()));
      } else {
        // The tests above follow symbolic links, so a link to a file is offered as a file, while a
        // socket, a pipe or a broken link ends up here.
        return base::make_unexpected("not a file or folder: " + item.path().string());
      }
    }
    return {};
  };
  // An empty parent marks the top level: the folder itself is not an entry, only what lies in it.
  return walk(folder, "");
}

pb::FileTransferOffer FileOfferAgent::offer() const {
  pb::FileTransferOffer o;
  o.transfer_id = st_->transfer_id;
  o.entry_count = st_->entries.size();
  for (const auto& e : st_->entries) o.total_size_bytes += e.size_bytes;
  return o;
}

pb::FileTransferOffer FileOfferAgent::offer_again() {
  auto o = offer();
  std::lock_guard lock(st_->mu);
  // The original offer counts as the first, so for the id "t" the repeats are "t-2", "t-3" and so
  // on. Numbering and recording share one lock, so two calls cannot hand out the same id.
  o.transfer_id = st_->transfer_id + "-" + std::to_string(st_->seen.offers_again.size() + 2);
  st_->seen.offers_again.push_back(o.transfer_id);
  return o;
}

base::Result<ft::FileManifest, std::string> FileOfferAgent::manifest_of(State& st, const std::string& transfer_id) {
  // known takes the mutex itself and std::mutex is not recursive, so callers must not hold it
  // here.
  if (!known(st, transfer_id)) return base::make_unexpected("no offer " + transfer_id);
  pb::FileTransferOffer o;
  o.transfer_id = transfer_id;
  o.entry_count = st.entries.size();
  for (const auto& e : st.entries) o.total_size_bytes += e.size_bytes;
  auto m = ft::FileManifest::build(o, st.entries, ft::kNoEntryLimit);
  if (!m) return base::make_unexpected(m.error().message);
  return std::move(*m);
}

base::Bytes FileOfferAgent::manifest_bytes() const {
  base::BytesMut out;
  for (const auto& e : st_->entries) ft::encode_manifest_entry(e, out);
  return std::move(out).freeze();
}

FileOfferAgent::Seen FileOfferAgent::seen() const {
  std::lock_guard lock(st_->mu);
  // Returns a copy made under the lock, so a check can read it while channels are still being
  // served.
  return st_->seen;
}

std::string FileOfferAgent::content_of(const std::string& file_id) const {
  for (const auto& e : st_->entries) {
    if (e.file_id != file_id) continue;
    // Holds the whole file in memory. An unknown id gives an empty string, just as an empty file
    // does.
    std::string out(e.size_bytes, '\0');
    st_->sources.at(file_id).fill(0, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    return out;
  }
  return {};
}

std::string FileOfferAgent::sha256_hex(const std::string& file_id) const {
  for (const auto& e : st_->entries) {
    if (e.file_id != file_id) continue;
    ft::Sha256Stream sha;
    // Hashes in pieces of 1 MiB: a file of 2621440 bytes takes two full pieces and a last one of
    // 524288.
    std::vector<std::uint8_t> piece(1 << 20);
    for (std::uint64_t at = 0; at < e.size_bytes; at += piece.size()) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), e.size_bytes - at));
      st_->sources.at(file_id).fill(at, {piece.data(), n});
      sha.update({piece.data(), n});
    }
    const auto digest = sha.finish();
    {
      // The lock covers only the store, not the hashing, so running streams are not held up.
      // Streams that look the digest up later send it as it is.
      std::lock_guard lock(st_->mu);
      st_->digests[file_id] = digest;
    }
    std::string hex;
    for (std::uint8_t b : digest) {
      static constexpr char kDigits[] = "0123456789abcdef";
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }
  return {};
}

base::Task<void> FileOfferAgent::serve(base::Receiver<transport::IncomingChannel>& incoming) {
  auto ex = co_await base::asio::this_coro::executor;
  while (auto next = co_await incoming.recv()) {
    const std::string type = next->channel_type();
    auto channel = next->accept();
    // A channel that fails to accept is skipped and the loop carries on. Each accepted one runs in
    // its own coroutine, so a stalled transfer does not keep others from starting.
    if (!channel) continue;
    if (type == kContentType) {
      base::spawn_detached(ex, serve_content(st_, std::move(*channel)));
    } else if (type == kControlType) {
      base::spawn_detached(ex, serve_control(st_, std::move(*channel)));
    }
  }
}

std::optional<transport::IncomingChannel> FileOfferAgent::serve_content_channel(transport::IncomingChannel incoming,
                                                                              const base::Executor& executor) {
  // Only a returned channel is still the caller's. An empty result means it was consumed, even
  // when accepting it failed.
  if (incoming.channel_type() != kContentType) return incoming;
  if (auto channel = incoming.accept()) base::spawn_detached(executor, serve_content(st_, std::move(*channel)));
  return std::nullopt;
}

base::Task<void> FileOfferAgent::serve_content(std::shared_ptr<State> st, transport::Channel channel) {
  auto first = co_await transport::receive_decoded<pb::FileContentRequest>(channel.receiver());
  if (!first || !*first) co_return;
  const auto& tx = channel.sender();
  // The switches are copied once under the lock, so changing them later affects new channels but
  // not this one.
  const Faults faults = [&] {
    std::lock_guard lock(st->mu);
    return st->faults;
  }();

  // The request holds either a bool, which asks for the manifest, or a string, which names one
  // file.
  if (std::holds_alternative<bool>((*first)->content)) {
    {
      std::lock_guard lock(st->mu);
      ++st->seen.manifest_reads;
    }
    base::BytesMut all;
    for (const auto& e : st->entries) ft::encode_manifest_entry(e, all);
    const auto bytes = all.span();
    ft::Sha256Stream sha;
    sha.update(bytes);
    const auto digest = sha.finish();
    // Each way out of the manifest branch records one code, after the client has ended the
    // channel, so manifest_ends can trail manifest_reads while a read is open.
    auto record_end = [&](transport::ErrorCode code) {
      std::lock_guard lock(st->mu);
      st->seen.manifest_ends.push_back(code);
    };
    // A manifest of 600000 bytes goes out as 262144, 262144 and 75712 with the default chunk. The
    // chunk must be above zero or the loop would not advance. An empty manifest sends just the end
    // part.
    for (std::size_t at = 0; at < bytes.size(); at += faults.manifest_chunk) {
      // Checked between parts only: a stall after 300000 with the default chunk takes effect once
      // 524288 bytes are out.
      if (faults.manifest_stall_after && at >= *faults.manifest_stall_after) {
        record_end(co_await channel.sender().wait_ended());
        co_return;
      }
      if (at > 0 && faults.manifest_pause.count() > 0) co_await base::sleep(faults.manifest_pause);
      if (!co_await send_data(tx, bytes_of(bytes.subspan(at, std::min(faults.manifest_chunk, bytes.size() - at))))) {
        record_end(co_await channel.sender().wait_ended());
        co_return;
      }
    }
    (void)co_await send_end(tx, bytes_of(digest));
    record_end(co_await channel.sender().wait_ended());
    co_return;
  }

  const std::string id = std::get<std::string>((*first)->content);
  {
    std::lock_guard lock(st->mu);
    // Counted before the lookup, so requests for unknown ids show up in the log too.
    ++st->seen.file_reads[id];
  }
  auto entry = std::find_if(st->entries.begin(), st->entries.end(), [&](const auto& e) { return e.file_id == id; });
  auto source = st->sources.find(id);
  if (entry == st->entries.end() || source == st->sources.end()) co_return;

  const std::uint64_t size = entry->size_bytes;
  const auto flip = faults.flip_byte_at.find(id);
  const bool extra = faults.extra_byte.contains(id);
  std::optional<ft::Sha256Digest> known;
  {
    // When sha256_hex has already run for this file its digest is reused, and the loop below skips
    // hashing.
    std::lock_guard lock(st->mu);
    if (auto it = st->digests.find(id); it != st->digests.end()) known = it->second;
  }
  ft::Sha256Stream sha;
  const std::size_t chunk = faults.file_chunk;
  const auto stall = faults.stall_after.find(id);
  const auto hold = faults.hold_after.find(id);
  bool held = false;
  for (std::uint64_t at = 0; at < size;) {
    // As with the manifest, this takes effect between parts: a stall after 100000 with parts of
    // 65536 stops at 131072. A value at or past the file's size never stalls it.
    if (stall != faults.stall_after.end() && at >= stall->second) {
      (void)co_await channel.sender().wait_ended();
      co_return;
    }
    // The exchange comes last in the condition, so held turns true only when the hold point is
    // reached. Without it, every later part would wait for another notification.
    if (hold != faults.hold_after.end() && at >= hold->second && !std::exchange(held, true)) {
      co_await faults.release_held.notified();
    }
    if (at > 0 && faults.part_pause.count() > 0) co_await base::sleep(faults.part_pause);
    // Each part is filled in storage of its own and sent as it is, without a copy.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - at));
    auto buf = std::make_shared_for_overwrite<std::uint8_t[]>(n);
    source->second.fill(at, {buf.get(), n});
    // Hashing comes before the flip below, so the digest still describes the source and the client
    // has a mismatch to find.
    if (!known) sha.update({buf.get(), n});
    // Flipping byte 70000 with parts of 65536 changes index 4464 of the second part.
    if (flip != faults.flip_byte_at.end() && flip->second >= at && flip->second < at + n) {
      buf[flip->second - at] ^= 0x01;
    }
    // Taken before buf is moved, because the order in which arguments are initialised is not fixed
    // and buf.get() in the call itself could come too late.
    const std::uint8_t* first = buf.get();
    if (!co_await send_data(tx, base::Bytes::from_shared(std::move(buf), first, n))) co_return;
    at += n;
  }
  if (extra) {
    // Sent after the loop and left out of the hash, so both the length and the digest disagree
    // with the data.
    const std::uint8_t one = 0x5a;
    if (!co_await send_data(tx, bytes_of({&one, 1}))) co_return;
  }
  const auto digest = known ? *known : sha.finish();
  auto sent = bytes_of(digest);
  // One byte short of a SHA-256 digest's 32.
  if (faults.short_digest.contains(id)) sent = bytes_of(std::span(digest).first(31));
  (void)co_await send_end(tx, std::move(sent));
  (void)co_await channel.sender().wait_ended();
}

bool FileOfferAgent::known(const State& st, const std::string& transfer_id) {
  // Locks for itself, as State's log grows while channels are served. The original id and every id
  // from offer_again count.
  std::lock_guard lock(st.mu);
  const auto& again = st.seen.offers_again;
  return transfer_id == st.transfer_id || std::find(again.begin(), again.end(), transfer_id) != again.end();
}

bool FileOfferAgent::offers(const std::string& transfer_id) const { return known(*st_, transfer_id); }

std::optional<pb::FileTransferMessage> FileOfferAgent::ControlAnswers::take(pb::FileTransferMessage part,
                                                                             base::Clock::time_point now) {
  std::string id;
  if (const auto* r = part.request()) id = r->transfer_id;
  if (const auto* r = part.result()) id = r->transfer_id;
  if (const auto* c = part.cancel()) id = c->transfer_id;
  // Found anew for each part from its transfer id. An id that was not given out yields no
  // manifest, and the joiner then gets a null pointer.
  auto manifest = manifest_of(*st_, id);
  // A whole result of an offer the agent has no manifest for still counts.
  if (const auto* result = part.result(); !manifest && result && result->last_part && result->part_index == 0) {
    std::lock_guard lock(st_->mu);
    st_->seen.results.push_back(*result);
    return std::nullopt;
  }
  auto joined = ft::join_control_parts(joiner_, std::move(part), manifest ? &*manifest : nullptr, now);
  // Either the parts do not join, or more of them are still to come; neither gives anything to
  // send.
  if (!joined || !*joined) return std::nullopt;
  auto& message = **joined;
  if (auto* request = std::get_if<pb::FileTransferRequest>(&message.message)) {
    Faults faults;
    {
      std::lock_guard lock(st_->mu);
      // Logged before never_confirm is looked at, so a choice left unanswered can still be
      // checked.
      st_->seen.requests.push_back(*request);
      faults = st_->faults;
    }
    if (faults.never_confirm) return std::nullopt;
    pb::FileTransferResponse response;
    response.request_id = request->request_id;
    response.transfer_id = request->transfer_id;
    // A refusal carries the error and no file ids; otherwise the choice is confirmed by echoing
    // its ids.
    if (faults.refuse_choice) {
      response.error = *faults.refuse_choice;
    } else {
      response.file_ids = request->file_ids;
    }
    response.last_part = true;
    pb::FileTransferMessage answer;
    answer.message = std::move(response);
    return answer;
  }
  // Taken only after the request branch, which locks for itself and always returns; locking
  // earlier would deadlock.
  std::lock_guard lock(st_->mu);
  if (auto* result = std::get_if<pb::FileTransferResult>(&message.message)) {
    st_->seen.results.push_back(*result);
  } else if (auto* cancel = std::get_if<pb::FileTransferCancel>(&message.message)) {
    st_->seen.cancels.push_back(cancel->transfer_id);
  }
  return std::nullopt;
}

base::Task<void> FileOfferAgent::serve_control(std::shared_ptr<State> st, transport::Channel channel) {
  desktop::session::filetransfer::download::testing::ControlSender out(channel.sender());
  // One set of answers lives as long as the channel, since its joiner holds the parts of
  // unfinished messages between calls.
  ControlAnswers answers(std::move(st));
  auto& clock = base::clock_of(co_await base::asio::this_coro::executor);
  for (;;) {
    auto received = co_await transport::receive_decoded<pb::FileTransferMessage>(channel.receiver());
    if (!received || !*received) co_return;
    // The answer is sent before the next message is read, so answers leave in the order of the
    // choices.
    if (auto answer = answers.take(std::move(**received), clock.now())) (void)co_await out.send(std::move(*answer));
  }
}

}  // namespace testing_agent
