// Local files offered through the client's transfer table arrive intact at
// the agent stand-in over the in-memory transport pair: the walk of real
// paths, the manifest, the control channel's choice and result, and one
// content channel per file. A file changed after it was offered is refused.

#include "testing/agent/file_transfer_agent.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "desktop/session/data/testing/session_pair.h"
#include "desktop/session/filetransfer/content/content_service.h"
#include "desktop/session/filetransfer/control/transfer_task.h"
#include "desktop/session/filetransfer/offers/local_offers.h"
#include "norla/proto/filetransfer/manifest_entry.h"

namespace norla::testing::agent {
namespace {

namespace fs = std::filesystem;
namespace ft = ::desktop::session::filetransfer;

// Gives two lower-case hex digits a byte, so 64 characters for the 32-byte digest. The first test
// compares this string directly with the agent's sha256_hex, so both sides must use the same form.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  std::uint8_t d[32];
  SHA256(bytes.data(), bytes.size(), d);
  std::string out;
  char buf[3];
  for (auto b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Makes a directory of its own for each test and removes it with its contents at the end. mkdtemp
// rewrites the X's in place, which is why the template is a writable array and not a string
// literal. The tests declare it before Offering, so it is destroyed last and the files outlive the
// transfer.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/norla-files-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

std::vector<std::uint8_t> write_file(const fs::path& p, std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete on disk before its bytes are returned. A size of 0 still creates an empty
  // file.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

// Both ends of a session with file transfer running on each. The order of members matters: the
// agent's initialiser uses the executor and the connection of `pair`, so `pair` must stay above
// it.
struct Offering {
  desktop::session::data::testing::SessionPair pair;
  std::shared_ptr<ft::TransferTable> table;
  std::shared_ptr<FileTransferAgent> agent = FileTransferAgent::create(pair.rt.executor(), pair.agent);
  std::vector<std::string> completions;

  Offering() {
    auto ex = pair.rt.executor();
    table = *ft::start_file_transfers(ex, pair.client,
                                      {std::string(::norla::proto::filetransfer::kControlChannelType),
                                       std::string(::norla::proto::filetransfer::kContentChannelType)},
                                      "g1");
    base::spawn_detached(ex, route_agent(pair.agent_events.incoming, agent));
    base::spawn_detached(ex, route_client(pair.client_events.incoming, table));
  }
  // The table goes first: route_client holds only a weak reference, so this fixture does not keep
  // the table alive while the two connections are closed.
  ~Offering() {
    table.reset();
    pair.client->close(virtualdesktop::transport::TransportError{});
    pair.agent->close(virtualdesktop::transport::TransportError{});
  }

  // The receiver is taken by reference and belongs to `pair`, while the agent is held by value for
  // as long as the loop runs. A channel that serve() hands back is refused, so its opener gets an
  // answer.
  static base::Task<void> route_agent(base::Receiver<virtualdesktop::transport::IncomingChannel>& in,
                                      std::shared_ptr<FileTransferAgent> agent) {
    while (auto incoming = co_await in.recv()) {
      if (auto rest = agent->serve(std::move(*incoming)))
        rest->refuse(virtualdesktop::transport::OpenFailureReason::UnknownChannelType);
    }
  }
  static base::Task<void> route_client(base::Receiver<virtualdesktop::transport::IncomingChannel>& in,
                                       std::weak_ptr<ft::TransferTable> table) {
    auto ex = co_await base::asio::this_coro::executor;
    while (auto incoming = co_await in.recv()) {
      // Each content channel gets a task of its own, so one long file does not hold up the next
      // channel. Once the table is gone, incoming channels are dropped without being served.
      if (auto t = table.lock()) base::spawn_detached(ex, ft::serve_content_channel(std::move(*incoming), t));
    }
  }

  // Offers `paths` and lets the agent receive the offer; `between` runs once
  // the offer is prepared.
  ReceivedOffer offer_and_receive(std::vector<std::string> paths, const std::function<void()>& between = {}) {
    auto handle = ft::start_local_offer(table, ft::ChosenPaths{std::move(paths)}, [this](ft::OfferOutcome o) {
      completions.push_back(o ? "ok" : std::to_string(o.error().code) + " " + o.error().message);
    });
    auto offer = pair.run(ft::LocalOfferHandle::wait(std::move(handle)));
    EXPECT_TRUE(offer.has_value()) << (offer ? "" : offer.error().message);
    if (!offer) return {};
    // This is the window the second test needs: the offer has been prepared from the files as they
    // were, and the agent has not yet asked for their content.
    if (between) between();
    auto received = pair.run(agent->receive_offer(*offer));
    // Gives the client's detached tasks time to handle the result the agent sent, since the tests
    // read `completions` and the table's progress straight after this returns.
    pair.run(base::sleep(std::chrono::milliseconds(1)));
    return received;
  }
};

TEST(FileOffersEndToEnd, ALargeFileAndAFolderOfSmallFilesArriveIntact) {
  TempDir dir;
  std::map<std::string, std::string> expected;
  // One byte more than 256 KiB (262144 + 1), so a transfer in power-of-two pieces up to that size
  // must also carry a last piece of a single byte.
  expected["big.bin"] = sha256_hex(write_file(dir.path / "big.bin", 262145, 1));
  fs::create_directory(dir.path / "many");
  fs::create_directory(dir.path / "many" / "sub");
  // Every fourth file, 30 of the 120, goes one level deeper into "sub" and the other 90 stay
  // directly in "many". Sizes run from 0 bytes for f0 to 119 * 37 = 4403 for f119, so an empty
  // file is covered too.
  for (int i = 0; i < 120; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    fs::path where = i % 4 == 0 ? dir.path / "many" / "sub" / name : dir.path / "many" / name;
    std::string key = i % 4 == 0 ? "many/sub/" + name : "many/" + name;
    expected[key] = sha256_hex(write_file(where, static_cast<std::size_t>(i * 37), 100 + i));
  }

  Offering o;
  // Paths in the offer start at the name of the chosen item: the folder arrives as "many/...",
  // without the temporary directory in front.
  auto received = o.offer_and_receive({(dir.path / "big.bin").string(), (dir.path / "many").string()});
  ASSERT_FALSE(received.failure) << received.failure->message;
  std::map<std::string, std::string> got;
  for (const auto& [path, file] : received.files) got[path] = file.sha256_hex;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(received.files.at("big.bin").size, 262145u);

  EXPECT_EQ(o.completions, (std::vector<std::string>{"ok"}));
  auto progress = o.table->progress_snapshot();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].phase, "complete");
  // 120 small files and big.bin; the two folders are not counted.
  EXPECT_EQ(progress[0].total_files, 121u);
  EXPECT_EQ(progress[0].done_bytes, progress[0].total_bytes);
}

TEST(FileOffersEndToEnd, AFileTouchedDuringTheOfferEndsWithAborted) {
  TempDir dir;
  write_file(dir.path / "a.txt", 5000, 7);
  Offering o;
  auto received = o.offer_and_receive({(dir.path / "a.txt").string()}, [&] {
    // Same size, a new modification time.
    timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    // UTIME_OMIT leaves the access time alone, and the second entry sets the modification time to
    // one second after the epoch, which a file just written does not have. A failed assertion here
    // leaves only the lambda, not the test.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir.path / "a.txt").c_str(), times, 0), 0);
  });
  ASSERT_TRUE(received.failure);
  EXPECT_EQ(received.failure->code, 10);
  EXPECT_EQ(received.failure->message, "the file changed since it was offered");
  EXPECT_TRUE(received.files.empty());
  // The client's completion must carry the same code and text that the agent reported, joined by a
  // space in the callback of offer_and_receive.
  EXPECT_EQ(o.completions, (std::vector<std::string>{"10 the file changed since it was offered"}));
  EXPECT_EQ(o.table->progress_snapshot().at(0).phase, "failed");
}

}  // namespace
}  // namespace norla::testing::agent
