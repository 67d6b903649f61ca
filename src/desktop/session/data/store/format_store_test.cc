/*
 * Runs the store, its writer and the budget against real temporary files. Content is checked by
 * comparing bytes with a generated pattern and digests with a separate one-shot SHA-256, and
 * cleanup by counting the process's open descriptors and looking for leftovers in a private
 * temporary folder. A lowered file size limit forces the short write and the failure that `append`
 * has to survive.
 */
#include "desktop/session/data/store/format_store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace desktop::session::data {
namespace {

namespace fs = std::filesystem;

// The product alone repeats every 256 bytes; the shifted term adds one every 512, so bytes 0 and
// 512 are 0 and 1. A block that lands in the wrong place is therefore likely to show up in a
// comparison.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return v;
}

Digest sha256_of(std::span<const std::uint8_t> bytes) {
  Digest d{};
  SHA256(bytes.data(), bytes.size(), d.data());
  return d;
}

// The count includes the descriptor that the directory iterator itself holds. It is there in each
// call, so only differences between two counts mean anything.
std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Points the temporary folder at an empty directory of the test's own.
class TempFolder {
 public:
  // The base path is looked up before TMPDIR is changed, and the process id keeps test processes
  // running at the same time apart.
  TempFolder() : dir_(fs::temp_directory_path() / ("format-store-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    // The old value is copied because the following `setenv` may invalidate the pointer from
    // `getenv`. An empty `old_` records that the variable was not set, so the destructor removes
    // it again.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~TempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  bool empty() const { return fs::is_empty(dir_); }

 private:
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST(FormatStore, WritesInPiecesOfAtMost64KiBAndHashesInTheSamePass) {
  TempFolder tmp;
  const auto bytes = pattern(200000);
  auto writer = FormatWriter::create();
  ASSERT_TRUE(writer);
  std::vector<std::size_t> takes;
  for (std::span<const std::uint8_t> left(bytes); !left.empty();) {
    auto k = writer->write(left);
    ASSERT_TRUE(k);
    takes.push_back(*k);
    left = left.subspan(*k);
  }
  // Three full pieces of 65536 make 196608, which leaves 3392 of the 200000 bytes.
  EXPECT_EQ(takes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
  EXPECT_TRUE(tmp.empty());  // the file never has a name

  // Reading back while filling leaves the append position alone.
  EXPECT_EQ(writer->read_back(200000, 10)->size(), 0u);
  auto back = writer->read_back(100, 1000000);
  ASSERT_TRUE(back);
  // 199900 bytes follow offset 100, but one call returns at most 64 KiB.
  EXPECT_EQ(back->size(), 65536u);
  EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes.begin() + 100));

  auto store = std::move(*writer).finish();
  EXPECT_EQ(store->length(), 200000u);
  EXPECT_EQ(store->sha256(), sha256_of(bytes));

  auto from = StoredFormat::from_bytes(bytes);
  ASSERT_TRUE(from);
  EXPECT_EQ((*from)->sha256(), sha256_of(bytes));
  auto view = StoredFormat::map(*from);
  ASSERT_TRUE(view);
  EXPECT_TRUE(std::equal(view->bytes().begin(), view->bytes().end(), bytes.begin(), bytes.end()));
}

// The chunks of `sizes`, cut from `bytes` in turn.
std::vector<base::Bytes> chunks_of(const std::vector<std::uint8_t>& bytes, const std::vector<std::size_t>& sizes) {
  // The sizes may add up to no more than `bytes` holds, since `subspan` does not check its range.
  std::vector<base::Bytes> out;
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    out.push_back(base::Bytes::copy_from(std::span<const std::uint8_t>(bytes).subspan(at, n)));
    at += n;
  }
  return out;
}

// Appends each list of chunks in two calls, hashes them separately, and then adds ten more bytes
// through `write_all`, to show that both ways of writing share one end position and one digest.
TEST(FormatStore, AppendWritesQueuedChunksInOrderAndHashStaysApart) {
  TempFolder tmp;
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  std::vector<Case> cases = {
      {"one chunk", {5000}},
      {"empty chunks among others", {0, 70000, 0, 0, 3, 65536, 0}},
      // More chunks than one system write takes: the rest go in further writes.
      {"past one write's chunks", std::vector<std::size_t>(FormatWriter::kAppendChunks * 2 + 3, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t total = 0;
    for (std::size_t n : c.sizes) total += n;
    const auto bytes = pattern(total + 10);
    auto writer = FormatWriter::create();
    ASSERT_TRUE(writer);
    // Two appends: the second goes on where the first ended.
    const auto chunks = chunks_of(bytes, c.sizes);
    // The single chunk gives a half of 0, so its first append gets an empty list. The 131 chunks
    // split into 65 and 66, both more than the 64 that one system write takes.
    const std::size_t half = chunks.size() / 2;
    ASSERT_TRUE(writer->append(std::span(chunks).first(half)));
    auto end = writer->append(std::span(chunks).subspan(half));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, total);
    for (const auto& chunk : chunks) writer->hash(chunk.span());
    // Element 1 is the ten bytes after the appended ones. `write_all` hashes them itself, so it
    // has to come after the `hash` calls above for the digest to follow the file's order.
    ASSERT_TRUE(writer->write_all(chunks_of(bytes, {total, 10})[1].span()));
    auto store = std::move(*writer).finish();
    ASSERT_EQ(store->length(), total + 10);
    // Appended bytes enter the digest only through hash.
    EXPECT_EQ(store->sha256(), sha256_of(bytes));
    auto view = StoredFormat::map(store);
    ASSERT_TRUE(view);
    EXPECT_TRUE(std::equal(view->bytes().begin(), view->bytes().end(), bytes.begin(), bytes.end()));
  }
}

TEST(FormatStore, AppendStopsWhereTheFileStopsGrowing) {
  TempFolder tmp;
  const auto bytes = pattern(300000);
  auto writer = FormatWriter::create();
  ASSERT_TRUE(writer);
  // The file may not grow past 100,000 bytes: the first write ends short,
  // inside the second chunk, and the one that resumes there fails.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 100000;
  // By default SIGXFSZ ends the process when a write starts at the size limit; when it is ignored,
  // the write fails with EFBIG instead.
  auto old_signal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first write stops at 100000, which is 34464 bytes into the second chunk. The limit and the
  // signal handler are put back before the assertions, because a failing ASSERT leaves the test at
  // once.
  auto wrote = writer->append(chunks_of(bytes, {65536, 65536, 65536, 103392}));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_signal);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().text, "the temporary file could not be written: File too large");
  // The short write still counts, although `append` as a whole failed.
  EXPECT_EQ(writer->written(), 100000u);
  auto back = writer->read_back(65536, 65536);
  ASSERT_TRUE(back);
  // The read asked for 65536 bytes but is clamped to the 34464 that were written after that
  // offset.
  EXPECT_TRUE(std::equal(back->begin(), back->end(), bytes.begin() + 65536, bytes.begin() + 100000));
}

TEST(FormatStore, EmptyStoreAndNoFileOutlivesItsStore) {
  TempFolder tmp;
  const std::size_t before = open_files();
  {
    auto empty = StoredFormat::from_bytes({});
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->length(), 0u);
    const Digest none{0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
                      0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    EXPECT_EQ((*empty)->sha256(), none);
    EXPECT_EQ(StoredFormat::map(*empty)->bytes().size(), 0u);
    EXPECT_EQ((*empty)->read_chunk(0, 100)->size(), 0u);
    std::uint8_t b[4];
    EXPECT_EQ(*StoredFormatCursor(*empty).read(b), 0u);

    auto abandoned = FormatWriter::create();
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write_all(pattern(1000)));
    // One descriptor belongs to the empty store and one to the unfinished writer.
    EXPECT_EQ(open_files(), before + 2);
  }
  // Files this small are closed on the calling thread, so the count can be checked right away,
  // without waiting.
  EXPECT_EQ(open_files(), before);
  EXPECT_TRUE(tmp.empty());
}

// Large files are closed on a thread of their own, cut back in steps first:
// they still go, stores and abandoned writers alike, also with a length that
// is not a whole number of steps.
TEST(FormatStore, LargeFilesAreClosedAsideSoonAfterTheirLastHandle) {
  TempFolder tmp;
  const std::size_t before = open_files();
  // Five bytes over 4 MiB is enough for closing aside, and leaves a remainder smaller than one
  // step for the final close.
  const auto bytes = pattern((4 << 20) + 5);
  {
    auto store = StoredFormat::from_bytes(bytes);
    ASSERT_TRUE(store);
    auto abandoned = FormatWriter::create();
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE(abandoned->write_all(bytes));
    EXPECT_EQ(open_files(), before + 2);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The closing happens on another thread, so the count is polled. If it has not dropped after
  // five seconds the loop gives up, and the check below reports the failure.
  while (open_files() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(open_files(), before);
  EXPECT_TRUE(tmp.empty());
}

TEST(FormatStore, ChunksAndCursorsReadTheirOwnPositions) {
  const auto bytes = pattern(150000);
  auto store = *StoredFormat::from_bytes(bytes);
  EXPECT_EQ(store->read_chunk(0, 1000000)->size(), 65536u);
  EXPECT_EQ(store->read_chunk(150000, 10)->size(), 0u);
  // Only 10 bytes follow offset 149990, so the request for 100 is cut short rather than refused.
  EXPECT_EQ(store->read_chunk(149990, 100)->size(), 10u);

  std::vector<std::uint8_t> got0, got100;
  auto read_all = [&](std::uint64_t from, std::vector<std::uint8_t>& out) {
    StoredFormatCursor cursor(store, from);
    std::uint8_t buf[4096];
    // A failed read ends the loop as well; the missing bytes then make the comparisons at the end
    // fail.
    while (auto k = cursor.read(buf)) {
      if (*k == 0) break;
      out.insert(out.end(), buf, buf + *k);
    }
  };
  // Both threads read through the same descriptor, each with its own cursor, so neither may move
  // the other's position.
  std::thread t0([&] { read_all(0, got0); });
  std::thread t1([&] { read_all(100, got100); });
  t0.join();
  t1.join();
  EXPECT_EQ(got0, bytes);
  EXPECT_TRUE(std::equal(got100.begin(), got100.end(), bytes.begin() + 100, bytes.end()));
}

TEST(FormatBudget, CapsEachFormatAndTheSessionsSum) {
  FormatBudget budget(1000, 1500);
  auto big = budget.reserve(1001);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, 8);
  EXPECT_EQ(big.error().message, "the format is too large to be stored");
  auto a = budget.reserve(1000);
  ASSERT_TRUE(a);
  // 600 is within the format limit, but with 1000 held only 500 of the session's 1500 are left.
  auto b = budget.reserve(600);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message, "the session holds too much format data");
  {
    auto writer = *FormatWriter::create();
    // The charge moves from `a` into the writer, and `finish` passes it on to the store, whose end
    // at the close of this block gives it back.
    writer.hold(std::move(*a));
    auto store = std::move(writer).finish();
    EXPECT_EQ(budget.held(), 1000u);  // the store keeps its charge
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.reserve(1000));
}

}  // namespace
}  // namespace desktop::session::data
