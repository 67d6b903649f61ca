/*
 * These tests run a RemoteSource against a scripted session side over a connected pair. The
 * fixture builds the source from a clipboard list and spawns a server that answers its data
 * requests, while each test reads formats and compares results with the number of requests that
 * arrived. The request count shows whether a read was refused locally, served from inline bytes,
 * shared with another read or fetched again. The answer delay holds a fetch open long enough to
 * overlap it, drop it or end its lease.
 */
#include "desktop/session/data/remote/remote_source.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>

#include "base/race.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/testing/session_pair.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;
namespace transport = virtualdesktop::transport;

// The listing opens a descriptor of its own, which is counted too; as every call adds the same
// one, two counts can still be compared.
std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The session's side of its data channels: every request for "text/html"
// gets `html` after `delay`; everything else gets {5, "format not offered"}.
struct Remote : testing::SessionPair {
  // Counted when a request has been received, before the delay, so a read that is dropped or
  // cancelled later still counts.
  int requests = 0;
  std::string html = "<b>hi</b>";
  // Read once per request as its answer begins, so a change affects later requests and not an
  // answer already sleeping.
  base::Clock::duration delay{};
  base::JoinHandle<void> server;
  DataLease lease;
  std::shared_ptr<RemoteSource> source;

  Remote() {
    dtv1::ClipboardFormatList list;
    list.selection = dtv1::ClipboardSelection::Clipboard;
    // The answer below compares each request's sequence with 12, so a source that sent another one
    // would get the error instead of the bytes.
    list.sequence = 12;
    list.mime_types = {"text/html", "text/plain", "text/uri-list", "image/png"};
    list.items.push_back({"text/plain", base::Bytes::copy_from("early")});
    list.items.push_back({"text/plain", base::Bytes::copy_from("inline")});
    // The source gets a copy of the lease; cancelling the fixture's own one must still end the
    // source's reads.
    source = RemoteSource::for_clipboard(list, client, lease, FormatBudget());
    // The lambda captures nothing and takes the fixture as a parameter, so the coroutine doesn't
    // depend on the temporary closure. It does refer to the fixture for as long as it runs.
    server = rt.spawn([](Remote& r) -> base::Task<void> {
      for (;;) {
        auto incoming = co_await r.agent_events.incoming.recv();
        if (!incoming) co_return;
        // A task for each channel keeps a delayed answer from holding up the next request.
        base::spawn_detached(co_await base::asio::this_coro::executor, answer(r, std::move(*incoming)));
      }
    }(*this));
  }

  static base::Task<void> answer(Remote& r, transport::IncomingChannel incoming) {
    auto channel = incoming.accept();
    auto request = co_await transport::receive_decoded<dtv1::DataRequest>(channel->receiver());
    ++r.requests;
    co_await base::sleep(r.delay);
    auto send = [&](dtv1::DataResponse m) { return transport::send_message(channel->sender(), m); };
    if (!request || !*request || *(*request)->mime_type() != "text/html" || (*request)->clipboard()->sequence != 12) {
      dtv1::DataResponse e;
      e.set_error().code = 5;
      e.error()->message = "format not offered";
      (void)co_await send(e);
    } else {
      // The parts go out in order: the length (9 for the default html), all bytes in one data
      // part, then the SHA-256 of those bytes.
      dtv1::DataResponse m;
      m.set_length(r.html.size());
      (void)co_await send(m);
      m.set_data(base::Bytes::copy_from(r.html));
      (void)co_await send(m);
      Digest d{};
      SHA256(reinterpret_cast<const std::uint8_t*>(r.html.data()), r.html.size(), d.data());
      m.set_end().sha256 = base::Bytes::copy_from(d);
      (void)co_await send(m);
    }
    // The channel is a local of this coroutine, so returning earlier would let go of it before the
    // sending side has ended.
    co_await channel->sender().wait_ended();
  }

  std::string text(const FormatRead& read) {
    auto view = StoredFormat::map(*read);
    return std::string(reinterpret_cast<const char*>(view->bytes().data()), view->bytes().size());
  }
};

TEST(RemoteSource, RefusesWhatIsNotReadAsAFormat) {
  Remote r;
  struct Case {
    const char* type;
    std::int32_t code;
    const char* message;
  } cases[] = {
      {"text/uri-list", 9, "files are read through their file transfer offer"},
      {"x-special/gnome-copied-files", 5, "format not offered"},
      {"text/rtf", 5, "format not offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto got = r.run(r.source->read(c.type));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
  }
  // Even text/uri-list, which the list does offer, is refused without a request.
  EXPECT_EQ(r.requests, 0);
}

TEST(RemoteSource, EachFormatIsFetchedOnceAndInlineBytesNever) {
  Remote r;
  // Keeps the first fetch open while the second read starts, so the two overlap instead of the
  // second finding a finished store.
  r.delay = 2s;
  auto a = r.rt.spawn(r.source->read("text/html"));
  auto b = r.rt.spawn(r.source->read("text/html"));
  auto first = r.run(a.join());
  auto second = r.run(b.join());
  ASSERT_TRUE(*first && *second);
  EXPECT_EQ(r.text(*first), "<b>hi</b>");
  EXPECT_EQ(**first, **second);  // the same store
  EXPECT_EQ(r.requests, 1);
  EXPECT_TRUE(r.run(r.source->read("text/html")));
  EXPECT_EQ(r.requests, 1);

  auto plain = r.run(r.source->read("text/plain"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(r.text(plain), "inline");  // the later item of the type
  EXPECT_EQ(r.requests, 1);

  // A failed read leaves the slot empty: the next read asks again.
  EXPECT_FALSE(r.run(r.source->read("image/png")));
  EXPECT_FALSE(r.run(r.source->read("image/png")));
  // One request for text/html and two for image/png.
  EXPECT_EQ(r.requests, 3);
}

// A source of formats only answers every other operation of the interface
// with its default, tolerates reports, and a read dropped while it waits
// leaves it usable.
TEST(RemoteSource, KeepsTheInterfacesDefaultsAndADroppedReadLeavesItUsable) {
  Remote r;
  DataSource& source = *r.source;
  auto opened = source.open_file("1");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, 5);
  EXPECT_EQ(opened.error().message, "file not offered");
  EXPECT_EQ(source.delegate(), nullptr);
  auto later = source.begin_async();
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  EXPECT_TRUE(r.run(source.files_ready()));
  auto copied = r.run(source.copied_files());
  ASSERT_TRUE(copied);
  EXPECT_TRUE(copied->empty());
  for (int i = 0; i < 2; ++i) {
    source.delivered(DeliveryOutcome::accepted);
    source.delivered_files(DeliveryOutcome::skipped, {"1"});
    source.failed(new_status(Code::internal, "the target failed"));
  }

  // The read is dropped after 1s of a 20s delay, so it's still waiting for its answer when the
  // handle leaves the scope.
  r.delay = 20s;
  {
    auto dropped = r.rt.spawn(source.read("text/html"));
    r.rt.advance(1s);
  }
  r.delay = 0s;
  auto got = r.run(source.read("text/html"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(r.text(got), "<b>hi</b>");
}

TEST(RemoteSource, TheLeasesEndEndsAReadAndLeavesNoFile) {
  Remote r;
  r.delay = 20s;
  // Counted once the fixture exists, so its own descriptors are in both counts.
  const std::size_t files_before = open_files();
  auto read = r.rt.spawn(r.source->read("text/html"));
  r.rt.advance(5s);
  r.lease.cancel();
  auto got = r.run(read.join());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code, 10);
  EXPECT_EQ(got->error().message, "the copy was superseded");
  EXPECT_EQ(open_files(), files_before);
  // This format has inline bytes and needs no request, yet the ended lease refuses it as well.
  auto later = r.run(r.source->read("text/plain"));
  EXPECT_EQ(later.error().message, "the copy was superseded");
}

}  // namespace
}  // namespace desktop::session::data
