// A session's clipboard offer read as a local data source while the peer
// answers its data channel as the input says: pending, a declared length,
// data pieces of any size (past the largest allowed too), an end with the
// right digest or a wrong one, errors, bytes that are no answer, a channel
// closed early or with a code, or silence until the deadlines pass. Nothing
// may crash, hang or trip a sanitizer, and a read
//   - succeeds only with exactly the declared bytes, received whole before
//     an end whose SHA-256 is theirs, stored unchanged under that digest;
//   - fails otherwise, with the source's own status or one that says why;
//   - gives the same store again once it succeeded, and fetches anew after
//     a failure;
// and every byte charged to the session's budget is given back once the
// stores are gone.
//
// Input: a budget byte, then for each read the format, then the answer's
// records, each an operation byte and its argument bytes.

#include <openssl/sha.h>

#include <cstdint>
#include <vector>

#include "base/race.h"
#include "base/testing/fuzz_input.h"
#include "base/testing/settled_run.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/remote/remote_source.h"
#include "desktop/session/data/testing/session_pair.h"
#include "virtualdesktop/transport/messages.h"

namespace {

using namespace desktop::session::data;
namespace transport = virtualdesktop::transport;

using base::testing::FuzzInput;
using base::testing::fuzz_require;

// What the peer sent for one read, as far as the read could see it.
struct Sent {
  std::vector<std::uint8_t> data;  // every data piece, in order
  std::optional<std::uint64_t> length;
  bool whole = false;  // an end with the digest of `data` followed the length and data alone
};

// One answer on the data channel: what the peer sends, from the input.
base::Task<void> answer(transport::IncomingChannel incoming, std::vector<std::uint8_t> script, Sent& sent) {
  auto channel = incoming.accept();
  if (!channel) co_return;
  auto request = co_await transport::receive_decoded<dtv1::DataRequest>(channel->receiver());
  fuzz_require(request && *request);
  const dtv1::DataRequest& asked = **request;
  fuzz_require(asked.clipboard() && asked.clipboard()->sequence == 7 && asked.mime_type());
  FuzzInput in(script.data(), script.size());
  auto send = [&](const dtv1::DataResponse& m) { return transport::send_message(channel->sender(), m); };
  // Whether what was sent so far can still make a whole answer: at most one
  // pending, then one length, then pieces that fit it.
  bool clean = true;
  int pendings = 0;
  while (!in.done()) {
    dtv1::DataResponse m;
    const std::uint8_t op = in.byte();
    bool last = false;
    switch (op % 9) {
      case 0:
        m.set_pending(true);
        clean = clean && !sent.length && ++pendings == 1;
        break;
      case 1: {
        const std::uint64_t length = op & 0x80 ? in.u16() << 8 : in.u16();
        m.set_length(length);
        clean = clean && !sent.length;
        if (!sent.length) sent.length = length;
        break;
      }
      case 2:
      case 3: {
        // A piece cut from the script, repeated to any size up to past the
        // largest a source may send.
        const std::size_t n = op & 0x80 ? FormatAnswerCheck::kMaxChunk + (op & 0x40) : in.u16();
        std::vector<std::uint8_t> piece(n);
        for (std::size_t i = 0; i < n; ++i) piece[i] = script[(script.size() - in.left() + i) % script.size()];
        m.set_data(base::Bytes::copy_from(piece));
        sent.data.insert(sent.data.end(), piece.begin(), piece.end());
        clean = clean && sent.length && n <= FormatAnswerCheck::kMaxChunk && sent.data.size() <= *sent.length;
        break;
      }
      case 4: {
        std::array<std::uint8_t, 32> digest{};
        SHA256(sent.data.data(), sent.data.size(), digest.data());
        const bool right = !(op & 0x80);
        if (!right) digest[in.byte() % 32] ^= 1 + (op & 0x3f);
        m.set_end().sha256 = base::Bytes::copy_from(std::span(digest).first(op & 0x40 ? 31 : 32));
        sent.whole = clean && right && !(op & 0x40) && sent.length == sent.data.size();
        last = true;
        break;
      }
      case 5:
        m.set_error().code = op & 0x0f;
        m.error()->message = "the source failed";
        last = true;
        break;
      case 6: {
        // A frame that is no answer.
        const std::vector<std::uint8_t> junk{3, 0x3a, op, 0xff};
        if (!co_await channel->sender().write_frame(base::Bytes::copy_from(junk))) co_return;
        clean = false;
        continue;
      }
      case 7:
        channel->close(op & 0x80 ? transport::ErrorCode::Cancelled : transport::ErrorCode::NoError);
        co_return;
      default:
        // Silence, for as long as the input says: deadlines may pass.
        co_await base::sleep(std::chrono::seconds(in.byte()));
        continue;
    }
    if (!co_await send(m)) co_return;
    // The read is over with an end or an error: what follows is not read.
    if (last) break;
  }
  co_await channel->sender().wait_ended();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  testing::SessionPair pair;
  const std::uint8_t budget_byte = in.byte();
  FormatBudget budget(static_cast<std::uint64_t>(budget_byte & 0x7f) << 14, std::uint64_t{budget_byte} << 15);
  dtv1::ClipboardFormatList list;
  list.sequence = 7;
  list.mime_types = {"text/html", "image/png", "text/plain", "text/uri-list"};
  list.items.push_back({"text/plain", base::Bytes::copy_from("inline")});
  DataLease lease;
  auto source = RemoteSource::for_clipboard(list, pair.client, lease, budget);
  std::vector<FormatRead> kept;
  std::map<std::string, std::shared_ptr<const StoredFormat>> stored;

  for (int reads = 0; !in.done() && reads < 4; ++reads) {
    const std::uint8_t choice = in.byte();
    const std::string type = list.mime_types[choice % 4];
    if (choice & 0x80) lease.cancel();
    const std::size_t length = std::min<std::size_t>(in.byte() * 4, in.left());
    const std::uint8_t* from = in.take(length);
    std::vector<std::uint8_t> script(from, from + length);
    if (script.empty()) script.push_back(0);

    Sent sent;
    std::optional<base::JoinHandle<void>> peer;
    auto run = base::testing::run_settled(pair.rt, [](RemoteSource& s, std::string type, testing::SessionPair& p, std::vector<std::uint8_t> script,
                           Sent& sent, std::optional<base::JoinHandle<void>>& peer) -> base::Task<FormatRead> {
      auto read = base::spawn(co_await base::asio::this_coro::executor, s.read(type));
      // The read's data channel, if it opens one before it ends.
      auto opened = co_await base::race(base::RaceStart::in_order, read.join(), p.agent_events.incoming.recv());
      if (opened.index() == 0) co_return std::move(*std::get<0>(opened));
      auto incoming = std::move(std::get<1>(opened));
      fuzz_require(incoming.has_value());
      peer = base::spawn(co_await base::asio::this_coro::executor, answer(std::move(*incoming), std::move(script), sent));
      co_return std::move(*co_await read.join());
    }(*source, type, pair, std::move(script), sent, peer));
    fuzz_require(run.has_value());
    FormatRead got = std::move(*run);

    if (type == "text/uri-list") {
      fuzz_require(!got && got.error().code == static_cast<std::int32_t>(Code::failed_precondition));
      continue;
    }
    if (!lease.is_active()) {
      fuzz_require(!got && got.error().message == "the copy was superseded");
      break;
    }
    if (!got) {
      // The source's own status comes as it was sent; every other failure
      // says why.
      const auto& e = got.error();
      fuzz_require(e.message == "the source failed" || (e.code != 0 && !e.message.empty()));
      fuzz_require(!stored.contains(type));
      continue;
    }
    const auto& store = *got;
    if (auto earlier = stored.find(type); earlier != stored.end()) {
      fuzz_require(earlier->second == store);
      continue;
    }
    auto view = StoredFormat::map(store);
    fuzz_require(view.has_value());
    if (type == "text/plain") {
      fuzz_require(std::ranges::equal(view->bytes(), std::string_view("inline")));
    } else {
      fuzz_require(sent.whole && sent.length == sent.data.size() && std::ranges::equal(view->bytes(), sent.data));
      std::array<std::uint8_t, 32> digest{};
      SHA256(sent.data.data(), sent.data.size(), digest.data());
      fuzz_require(store->sha256() == digest && store->length() == sent.data.size());
    }
    stored[type] = store;
    kept.push_back(std::move(got));
  }
  kept.clear();
  stored.clear();
  source.reset();
  fuzz_require(budget.held() == 0);
  return 0;
}
