#include "desktop/session/filetransfer/download/stored_file.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desktop::session::filetransfer::download {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

Digest sha256_of(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

std::string text(const base::Bytes& b) { return std::string(b.as_string_view()); }

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(StoredFileTest, EmptyFileFinishesWithTheDigestOfNothing) {
  StoredFile file;
  auto content = file.finish();
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)->len(), 0u);
  EXPECT_EQ((*content)->digest(), sha256_of(""));
  // e3b0c442...b855
  EXPECT_EQ((*content)->digest()[0], 0xe3);
  EXPECT_EQ((*content)->digest()[31], 0x55);
}

TEST(StoredFileTest, DigestCoversEveryWrittenChunk) {
  StoredFile file;
  std::string all;
  for (std::size_t n : {1u, 65536u, 65537u, 3u}) {
    std::string piece(n, static_cast<char>('a' + n % 26));
    all += piece;
    auto len = file.write(bytes_of(piece));
    ASSERT_TRUE(len);
    EXPECT_EQ(*len, all.size());
  }
  auto content = file.finish();
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)->len(), all.size());
  EXPECT_EQ((*content)->digest(), sha256_of(all));
}

// A download writes a round of parts on one thread while another hashes
// them: the digest is the same as one writer's, and a file whose written
// bytes were not all hashed does not finish.
TEST(StoredFileTest, HashingBesideTheWritesGivesTheSameDigest) {
  std::vector<std::string> pieces;
  std::string all;
  for (std::size_t n : {65536u, 1u, 100000u, 7u}) {
    pieces.emplace_back(n, static_cast<char>('a' + n % 26));
    all += pieces.back();
  }
  StoredFile file;
  std::thread hasher([&] {
    for (const auto& piece : pieces) file.hash(bytes_of(piece));
  });
  for (const auto& piece : pieces) ASSERT_TRUE(file.append(bytes_of(piece)));
  hasher.join();
  auto content = file.finish();
  ASSERT_TRUE(content);
  EXPECT_EQ((*content)->len(), all.size());
  EXPECT_EQ((*content)->digest(), sha256_of(all));

  StoredFile short_hashed;
  ASSERT_TRUE(short_hashed.append(bytes_of("abc")));
  short_hashed.hash(bytes_of("ab"));
  auto unfinished = short_hashed.finish();
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().text, "the file was not hashed whole");
}

// The last bytes of a file are served only after it was verified; ranges
// before the declared end are served as soon as they are written.
TEST(StoredFileTest, ReadsWaitForVerificationAtTheDeclaredEnd) {
  StoredFile file;
  ASSERT_TRUE(file.write(bytes_of("0123456789")));
  const std::uint64_t declared = 10;

  auto early = file.read_at(2, 3, declared);
  ASSERT_TRUE(early);
  ASSERT_TRUE(*early);
  EXPECT_EQ(text(**early), "234");

  auto unwritten = file.read_at(8, 10, 20);  // beyond what was written
  ASSERT_TRUE(unwritten);
  EXPECT_FALSE(*unwritten);

  auto tail = file.read_at(7, 3, declared);  // reaches the declared end
  ASSERT_TRUE(tail);
  EXPECT_FALSE(*tail);

  auto content = file.finish();
  ASSERT_TRUE(content);
  file.store_result(*content);
  tail = file.read_at(7, 3, declared);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ(text(**tail), "789");

  auto past = file.read_at(10, 5, declared);
  ASSERT_TRUE(past && *past);
  EXPECT_TRUE((*past)->empty());

  auto big = StoredFile{}.read_at(0, 1u << 20, 1);
  ASSERT_TRUE(big);
  EXPECT_FALSE(*big);  // nothing open yet
}

TEST(StoredFileTest, ReadsAreCutAt64KiB) {
  StoredFile file;
  std::string all(200000, 'x');
  ASSERT_TRUE(file.write(bytes_of(all)));
  auto r = file.read_at(0, 1u << 20, all.size());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->size(), 65536u);
}

TEST(StoredFileTest, FirstResultStaysAndAFailureEndsWriting) {
  StoredFile file;
  ASSERT_TRUE(file.write(bytes_of("abc")));
  file.store_result(data::new_status(Code::data_loss, "the file digest does not match"));
  file.store_result(data::new_status(Code::cancelled, "later"));

  auto r = file.snapshot_result();
  ASSERT_TRUE(std::holds_alternative<Status>(r));
  EXPECT_EQ(std::get<Status>(r).message, "the file digest does not match");

  auto w = file.write(bytes_of("d"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "the file has ended");

  auto read = file.read_at(0, 1, 3);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the file digest does not match");
}

TEST(StoredFileTest, WaitersAreWokenByWritesAndResults) {
  StoredFile file;
  auto before_write = file.written().register_waiter();
  ASSERT_TRUE(file.write(bytes_of("a")));
  auto before_result = file.written().register_waiter();
  file.store_result(data::new_status(Code::cancelled, "the file transfer ended"));
  // Both registrations see a generation change: their waits complete at once.
  base::asio::io_context io;
  int woken = 0;
  auto wait = [&](base::Notifier::Registration r) -> base::Task<void> {
    co_await r.wait();
    ++woken;
  };
  base::asio::co_spawn(io, wait(before_write), base::asio::detached);
  base::asio::co_spawn(io, wait(before_result), base::asio::detached);
  io.run();
  EXPECT_EQ(woken, 2);
}

TEST(StoredFileTest, AWaitForAMarkWakesOnceItIsWrittenOrTheResultIsRecorded) {
  StoredFile file;
  base::asio::io_context io;
  // Runs what is ready; a context that ran out of work is stopped until restarted.
  auto run_ready = [&io] {
    io.restart();
    io.poll();
  };
  auto wait = [](base::Notifier::Registration r, bool& woken) -> base::Task<void> {
    co_await r.wait();
    woken = true;
  };
  bool at_four = false, at_hundred = false;
  base::asio::co_spawn(io, wait(file.wake_when_written(4), at_four), base::asio::detached);
  base::asio::co_spawn(io, wait(file.wake_when_written(100), at_hundred), base::asio::detached);
  run_ready();
  ASSERT_TRUE(file.write(bytes_of("abc")));
  run_ready();
  EXPECT_FALSE(at_four) << "a write short of the mark wakes nobody";
  ASSERT_TRUE(file.write(bytes_of("d")));
  run_ready();
  EXPECT_TRUE(at_four);
  // Woken with the lower mark, the other waiter registers again.
  at_hundred = false;
  base::asio::co_spawn(io, wait(file.wake_when_written(100), at_hundred), base::asio::detached);
  ASSERT_TRUE(file.write(bytes_of("e")));
  run_ready();
  EXPECT_FALSE(at_hundred);
  file.store_result(data::new_status(Code::cancelled, "the file transfer ended"));
  run_ready();
  EXPECT_TRUE(at_hundred) << "the result wakes every mark";
}

// Reads of written bytes run outside the file's lock: finishing the file
// beside them must not take their descriptor away (they would read another
// file's bytes, or fail, and a failed read fails the whole offer).
TEST(StoredFileTest, ReadsBesideTheFinishNeverLoseTheirDescriptor) {
  const std::string bytes(8 << 10, 'r');
  std::mutex mu;
  std::shared_ptr<StoredFile> current;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      std::uint8_t out[16];
      while (!stop.load(std::memory_order_relaxed)) {
        std::shared_ptr<StoredFile> file;
        {
          std::lock_guard lock(mu);
          file = current;
        }
        for (int i = 0; file && i < 64; ++i) {
          if (!file->read_into(100, out, bytes.size())) ++failures;
        }
      }
    });
  }
  for (int round = 0; round < 5000 && failures.load() == 0; ++round) {
    auto file = std::make_shared<StoredFile>();
    ASSERT_TRUE(file->write(bytes_of(bytes)));
    {
      std::lock_guard lock(mu);
      current = file;
    }
    std::this_thread::yield();
    auto content = file->finish();
    ASSERT_TRUE(content);
    file->store_result(*content);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A verified file keeps no descriptor of its own: a thousand of them, all
// read, leave open only what the store's cache keeps, and an empty file
// never had one.
TEST(StoredFileTest, VerifiedFilesHoldNoDescriptorsBetweenReads) {
  const std::size_t before = open_descriptors();
  std::vector<SharedContent> kept;
  for (int i = 0; i < 1000; ++i) {
    StoredFile file;
    const std::string body = i % 10 == 0 ? std::string() : "file " + std::to_string(i);
    if (!body.empty()) ASSERT_TRUE(file.write(bytes_of(body)));
    auto content = file.finish();
    ASSERT_TRUE(content) << content.error().text;
    file.store_result(*content);
    auto read = file.read_at(0, 100, body.size());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(text(**read), body);
    kept.push_back(*content);
  }
  EXPECT_LE(open_descriptors(), before + StoreFolder::kOpenFiles);
  // The bytes stay readable once their descriptor was let go.
  auto again = kept[1]->read(0, 100);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(text(*again), "file 1");
  kept.clear();
  EXPECT_EQ(open_descriptors(), before);
}

TEST(StorageAllowanceTest, RefusesWhatTheLimitsOrTheDiskCannotHold) {
  std::uint64_t free = 1000;
  StorageAllowance allowance(StorageAllowance::Limits{
      .file = 600, .session = 800, .margin = 100, .free_space = [&] { return std::optional(free); }});

  auto too_big = allowance.reserve(601);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, 8);
  EXPECT_EQ(too_big.error().message, kFileTooLarge);

  {
    auto a = allowance.reserve(500);
    ASSERT_TRUE(a);
    auto over_sum = allowance.reserve(301);
    ASSERT_FALSE(over_sum);
    EXPECT_EQ(over_sum.error().message, kDownloadsTooLarge);

    // 1000 free - 100 margin - 500 charged leaves 400.
    EXPECT_FALSE(allowance.reserve(401));
    free = 500;
    auto no_space = allowance.reserve(1);
    ASSERT_FALSE(no_space);
    EXPECT_EQ(no_space.error().message, kNoFreeSpace);
  }
  EXPECT_EQ(allowance.held(), 0u);
  EXPECT_TRUE(allowance.reserve(0));  // an empty file needs no space
}

}  // namespace
}  // namespace desktop::session::filetransfer::download
