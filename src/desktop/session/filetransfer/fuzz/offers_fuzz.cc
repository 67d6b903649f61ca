// Local files offered to a session while the peer does as the input says on
// the control channel (choices of files, results, cancels, parts of them,
// bytes that are no message) and on content channels (the manifest, any
// file, offered or not, chosen or not), while the files misbehave (short
// reads, files that grew or shrank, read errors) and offers end locally.
// Nothing may crash, hang or trip a sanitizer, and:
//   - a content channel always ends; a file is served only when the session
//     was granted it, and then exactly as the file's declared bytes, ended
//     by their SHA-256; a manifest served verifies as the offer's;
//   - a choice is answered with the id it carries;
//   - every offer's completion is heard once at most, and once the control
//     channel ends, every offer still open hears it.
//
// Input: a byte per offer for its entries and their files, then records of
// an operation byte and its argument bytes.

#include <openssl/sha.h>

#include <cstdint>
#include <map>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "base/testing/settled_run.h"
#include "desktop/session/data/testing/session_pair.h"
#include "desktop/session/filetransfer/content/content_service.h"
#include "desktop/session/filetransfer/control/transfer_task.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/transport/messages.h"

namespace {

using namespace desktop::session::filetransfer;
namespace data = desktop::session::data;
namespace ft = ::norla::proto::filetransfer;

using base::testing::FuzzInput;
using base::testing::fuzz_require;

// A file whose reads misbehave as its mode says.
struct ScriptedSource final : FileSource {
  std::vector<std::uint8_t> bytes;
  std::uint8_t mode = 0;
  base::Result<base::Bytes, Status> read_at(std::uint64_t offset, std::size_t length) override {
    switch (mode % 6) {
      case 1:  // at most 4099 bytes a read
        length = std::min<std::size_t>(length, 4099);
        break;
      case 2:  // it grew by a byte
        if (offset == bytes.size() && length == 0) return base::Bytes::copy_from(std::string_view("+"));
        break;
      case 3:  // it shrank by a byte
        if (offset + length >= bytes.size()) length = bytes.size() - std::min<std::size_t>(offset + 1, bytes.size());
        break;
      case 4:  // a read fails past the first byte
        if (offset > 0) return base::make_unexpected(data::new_status(data::Code::unavailable, "the file cannot be read"));
        break;
      default:
        break;
    }
    if (offset > bytes.size()) return base::Bytes{};
    length = std::min<std::size_t>(length, bytes.size() - offset);
    return base::Bytes::copy_from(std::span(bytes.data() + offset, length));
  }
};

struct Offer {
  std::string id;
  std::vector<pb::FileEntry> entries;
  std::map<std::string, std::shared_ptr<ScriptedSource>> sources;
  int completions = 0;
};

// The client's table and the session's end of its control channel.
struct TransferSession {
  data::testing::SessionPair pair;
  std::shared_ptr<TransferTable> table;
  transport::Channel control;

  TransferSession() {
    table = *start_file_transfers(pair.rt.executor(), pair.client,
                                  {std::string(ft::kControlChannelType), std::string(ft::kContentChannelType)}, "g1");
    fuzz_require(run([](TransferSession& s) -> base::Task<bool> {
      auto incoming = co_await s.pair.agent_events.incoming.recv();
      if (!incoming) co_return false;
      auto accepted = incoming->accept();
      if (!accepted) co_return false;
      s.control = std::move(*accepted);
      co_return true;
    }(*this)));
  }
  template <typename T>
  T run(base::Task<T> t) {
    auto r = base::testing::run_settled(pair.rt, std::move(t));
    fuzz_require(r.has_value());
    return std::move(*r);
  }
  void settle() {
    auto r = base::testing::run_settled(pair.rt, base::sleep(std::chrono::milliseconds(1)));
    fuzz_require(r.has_value());
  }
};

// What the session's end reads on one content channel.
struct Answer {
  std::vector<std::uint8_t> bytes;
  std::optional<pb::FileContentEnd> end;
};

std::array<std::uint8_t, 32> sha256(const std::vector<std::uint8_t>& b) {
  std::array<std::uint8_t, 32> d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}

// An offer of up to six entries, directories before what they hold.
std::optional<Offer> make_offer(FuzzInput& in, std::string id, TransferSession& s) {
  Offer o;
  o.id = std::move(id);
  const std::uint8_t shape = in.byte();
  std::vector<std::string> dirs;
  for (int i = 0; i < 1 + shape % 6; ++i) {
    const std::uint8_t b = in.byte();
    pb::FileEntry e;
    e.file_id = "f" + std::to_string(i);
    e.parent_id = b & 0x80 && !dirs.empty() ? dirs[b % dirs.size()] : "";
    e.name = "n" + std::to_string(i);
    if (b & 0x40) {
      e.type = pb::FileEntryType::Directory;
      dirs.push_back(e.file_id);
    } else {
      e.type = pb::FileEntryType::File;
      auto source = std::make_shared<ScriptedSource>();
      source->bytes.resize((b & 0x3f) * (b & 0x20 ? 9000 : 3));
      for (std::size_t k = 0; k < source->bytes.size(); ++k) source->bytes[k] = static_cast<std::uint8_t>(k * 31 + i);
      source->mode = in.byte();
      e.size_bytes = source->bytes.size();
      o.sources[e.file_id] = source;
    }
    o.entries.push_back(std::move(e));
  }
  pb::FileTransferOffer offer;
  offer.transfer_id = o.id;
  offer.entry_count = o.entries.size();
  for (const auto& e : o.entries) offer.total_size_bytes += e.size_bytes;
  auto manifest = vft::FileManifest::build(std::move(offer), o.entries, vft::kNoEntryLimit);
  if (!manifest) return std::nullopt;
  LocalOffer local;
  local.manifest = std::move(*manifest);
  for (const auto& [file, source] : o.sources) local.sources[file] = source;
  s.table->progress().begin_prepared({local.manifest->offer(), local.manifest->entries()}, TransferDirection::upload,
                                     TransferPhase::waiting);
  s.table->insert_local_offer(o.id, std::move(local));
  return o;
}

base::Task<Answer> ask(TransferSession& s, pb::FileContentRequest request) {
  Answer a;
  auto opened = s.pair.agent->open_channel(ft::kContentChannelType);
  fuzz_require(opened.has_value());
  transport::Channel channel = std::move(*opened);
  auto incoming = co_await s.pair.client_events.incoming.recv();
  fuzz_require(incoming.has_value());
  base::spawn_detached(co_await base::asio::this_coro::executor, serve_content_channel(std::move(*incoming), s.table));
  if (!co_await transport::send_message(channel.sender(), request)) co_return a;
  for (;;) {
    auto got = co_await transport::receive_decoded<pb::FileContent>(channel.receiver());
    if (!got || !*got) break;
    if (const auto* d = (*got)->data()) a.bytes.insert(a.bytes.end(), d->begin(), d->end());
    if (const auto* e = (*got)->end()) a.end = *e;
  }
  co_return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  // Before the session, whose offers' completions count into it.
  std::vector<Offer> offers;
  TransferSession s;
  for (const char* id : {"upload-1", "upload-2"}) {
    if (auto o = make_offer(in, id, s)) offers.push_back(std::move(*o));
  }
  // Completions are counted in place: the offers vector does not move from here.
  for (auto& o : offers) {
    s.table->with_local_offers([&](auto& m) {
      m.at(o.id).completion = [&o](OfferOutcome) { ++o.completions; };
    });
  }
  bool control_open = true;
  auto transfer_of = [&](std::uint8_t b) -> std::string {
    if (b % 4 < offers.size()) return offers[b % 4].id;
    return b % 4 == 3 ? "" : "upload-9";
  };
  auto files_of = [&](const std::string& transfer, std::uint8_t mask) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) {
      if (mask & (1 << i)) ids.push_back("f" + std::to_string(i));
    }
    if (mask & 0x80) ids.push_back(transfer);
    return ids;
  };

  for (int steps = 0; !in.done() && steps < 24; ++steps) {
    const std::uint8_t op = in.byte();
    const std::string transfer = transfer_of(in.byte());
    pb::FileTransferMessage m;
    switch (op % 7) {
      case 0: {
        auto& r = m.set_request();
        r.request_id = op & 0x80 ? 0 : 1 + in.byte();
        r.transfer_id = transfer;
        r.file_ids = files_of(transfer, in.byte());
        r.part_index = (op >> 4) % 3;
        r.last_part = !(op & 0x40);
        break;
      }
      case 1: {
        auto& r = m.set_result();
        r.transfer_id = transfer;
        r.file_ids = files_of(transfer, in.byte());
        r.skipped_file_ids = files_of(transfer, in.byte() & 0x7f);
        if (op & 0x80) r.error = data::new_status(static_cast<data::Code>(1 + op % 14), "the session stopped");
        r.part_index = (op >> 4) % 2;
        r.last_part = !(op & 0x40);
        break;
      }
      case 2:
        m.set_cancel().transfer_id = transfer;
        break;
      case 3:
      case 4: {
        pb::FileContentRequest request;
        request.transfer_id = transfer;
        const bool manifest = op % 7 == 3;
        const std::string file = "f" + std::to_string(in.byte() % 7);
        if (manifest) {
          request.set_manifest(!(op & 0x80));
        } else {
          request.set_file_id(file);
        }
        // What the session was granted, and the entry, before it asks.
        const auto before = s.table->with_local_offers([&](auto& offers_map) {
          std::optional<std::pair<bool, std::optional<vft::FileManifest>>> found;
          if (auto it = offers_map.find(transfer); it != offers_map.end()) {
            found.emplace(it->second.chosen.contains(file), it->second.manifest);
          }
          return found;
        });
        Answer a = s.run(ask(s, request));
        if (!a.end || a.end->error) {
          fuzz_require(!a.end || !a.end->error->message.empty());
          continue;
        }
        fuzz_require(before.has_value() && before->second.has_value());
        if (manifest) {
          auto verifier = vft::ManifestVerifier::create(before->second->offer(), vft::kNoEntryLimit);
          fuzz_require(verifier && verifier->push(a.bytes).has_value());
          fuzz_require(std::move(*verifier).finish(a.end->sha256).has_value());
        } else {
          fuzz_require(before->first);
          const Offer& o = *std::find_if(offers.begin(), offers.end(), [&](const Offer& x) { return x.id == transfer; });
          fuzz_require(o.sources.at(file)->bytes == a.bytes);
          fuzz_require(std::ranges::equal(sha256(a.bytes), a.end->sha256));
        }
        continue;
      }
      case 5: {
        // A frame that is no message ends the control channel.
        if (!control_open) continue;
        const std::vector<std::uint8_t> junk{3, 0x0a, 0xff, op};
        (void)s.run(s.control.sender().write_frame(base::Bytes::copy_from(junk)));
        s.settle();
        control_open = false;
        for (const auto& o : offers) fuzz_require(o.completions == 1);
        continue;
      }
      default:
        (void)s.table->end_local_offer(transfer, data::new_status(data::Code::cancelled, "the user cancelled"));
        s.settle();
        continue;
    }
    if (!control_open) continue;
    (void)s.run(transport::send_message(s.control.sender(), m));
    s.settle();
    // The answers to choices carry their ids.
    while (auto sent = s.control.receiver().try_receive_message()) {
      if (!*sent || !**sent) break;
      auto message = pb::FileTransferMessage::decode(***sent);
      fuzz_require(message.has_value());
      if (const auto* r = message->response(); r && m.request() && m.request()->last_part) {
        fuzz_require(r->request_id == m.request()->request_id && r->transfer_id == transfer);
      }
    }
    for (const auto& o : offers) fuzz_require(o.completions <= 1);
  }
  return 0;
}
