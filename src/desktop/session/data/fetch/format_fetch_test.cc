/*
 * Runs fetch_transfer_data against a scripted source and checks both the result and the files left
 * open. Session::answer spawns the source, which accepts the next data channel, reads the request,
 * plays its steps and then holds the channel open; the fetch runs on the client's end of the same
 * runtime. The script is set up before the fetch is run, so that a source is there to accept the
 * channel. Pauses pass in virtual time, but the store's file work runs on a blocking pool in real
 * time, so the tests that watch files poll /proc/self/fd for a bounded number of rounds.
 */
#include "desktop/session/data/fetch/format_fetch.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/data/channel/format_channel.h"
#include "virtualdesktop/transport/messages.h"
#include "desktop/session/data/testing/session_pair.h"

namespace desktop::session::data {
namespace {

using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;
namespace transport = virtualdesktop::transport;

// What the session does, one step after another.
struct Wait {
  base::Clock::duration d;
};
struct RawFrame {
  std::vector<std::uint8_t> frame;
};
struct CloseChannel {};
using Step = std::variant<dtv1::DataResponse, Wait, RawFrame, CloseChannel>;

dtv1::DataResponse length(std::uint64_t n) {
  dtv1::DataResponse r;
  r.set_length(n);
  return r;
}
dtv1::DataResponse chunk(std::string_view s) {
  dtv1::DataResponse r;
  r.set_data(base::Bytes::copy_from(s));
  return r;
}
dtv1::DataResponse data_of(std::size_t n) {
  dtv1::DataResponse r;
  r.set_data(base::Bytes::from_vector(std::vector<std::uint8_t>(n, 0x61)));
  return r;
}
// digest_len cuts the digest without spoiling the bytes that remain: 31 makes one that is wrong
// only in its length. It must not exceed 32.
dtv1::DataResponse end_of(std::string_view s, std::size_t digest_len = 32) {
  Digest d{};
  SHA256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), d.data());
  dtv1::DataResponse r;
  r.set_end().sha256 = base::Bytes::copy_from(std::span<const std::uint8_t>(d.data(), digest_len));
  return r;
}
dtv1::DataResponse pending(bool v = true) {
  dtv1::DataResponse r;
  r.set_pending(v);
  return r;
}
dtv1::DataResponse error(std::int32_t code, std::string text) {
  dtv1::DataResponse r;
  r.set_error().code = code;
  r.error()->message = std::move(text);
  return r;
}

// `content` as a length, data answers of `size` bytes and the end with the
// digest of `digest_of`.
std::vector<Step> answers_for(const std::string& content, std::size_t size, const std::string& digest_of) {
  std::vector<Step> steps{length(content.size())};
  // size must not be zero, or the loop never moves on. 9 MiB in pieces of 64 KiB makes 144 data
  // answers; the last piece may be shorter, and empty content makes none.
  for (std::size_t at = 0; at < content.size(); at += size) {
    steps.emplace_back(chunk(std::string_view(content).substr(at, size)));
  }
  steps.emplace_back(end_of(digest_of));
  return steps;
}

// Bytes that differ from one data answer to the next.
std::string varied(std::size_t n) {
  std::string out(n, '\0');
  // The value depends on the position, so pieces stored in the wrong order would change the
  // digest; a run of one letter would hide that.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
  return out;
}

std::size_t open_files() {
  std::size_t n = 0;
  // The iterator's own descriptor is listed too. It adds one to each count alike, so counts can be
  // compared with each other but not read as exact.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The bytes in the regular files the process holds open (a fetch's store
// among them).
// The regular files the process has open, by inode, with their sizes.
std::map<std::pair<dev_t, ino_t>, std::uint64_t> open_file_sizes() {
  std::map<std::pair<dev_t, ino_t>, std::uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::fstat(std::stoi(e.path().filename()), &st) == 0 && S_ISREG(st.st_mode)) {
      // Keyed by device and inode, so a file open through two descriptors counts once and a reused
      // descriptor number is not taken for the old file.
      out[{st.st_dev, st.st_ino}] = static_cast<std::uint64_t>(st.st_size);
    }
  }
  return out;
}

// The bytes in files opened since `before`: what a store wrote, whatever
// else the process has open and writes meanwhile.
std::uint64_t bytes_in_files_opened_since(const std::map<std::pair<dev_t, ino_t>, std::uint64_t>& before) {
  std::uint64_t n = 0;
  for (const auto& [file, size] : open_file_sizes()) {
    if (!before.contains(file)) n += size;
  }
  return n;
}

struct Session : testing::SessionPair {
  std::optional<dtv1::DataRequest> request;

  // Answers the next data channel with `steps`, then keeps it open.
  base::JoinHandle<void> answer(std::vector<Step> steps) {
    // The lambda captures nothing: the task outlives the lambda object, whose captures would be
    // gone, while parameters are kept in the coroutine's frame. The Session itself is held by
    // reference and must outlive the task.
    return rt.spawn([](Session& s, std::vector<Step> steps) -> base::Task<void> {
      auto incoming = co_await s.agent_events.incoming.recv();
      if (!incoming) co_return;
      auto channel = incoming->accept();
      if (!channel) co_return;
      auto req = co_await transport::receive_decoded<dtv1::DataRequest>(channel->receiver());
      if (req && *req) s.request = std::move(**req);
      for (auto& step : steps) {
        if (auto* r = std::get_if<dtv1::DataResponse>(&step)) {
          (void)co_await transport::send_message(channel->sender(), *r);
        } else if (auto* w = std::get_if<Wait>(&step)) {
          co_await base::sleep(w->d);
        } else if (auto* raw = std::get_if<RawFrame>(&step)) {
          (void)co_await channel->write_frame(base::Bytes::from_vector(raw->frame));
        } else {
          channel->close(transport::ErrorCode::NoError);
          co_return;
        }
      }
      // Returning here would let go of the channel; the silence cases need a source that stays and
      // says nothing.
      co_await channel->sender().wait_ended();
    }(*this, std::move(steps)));
  }

  base::Result<std::shared_ptr<const StoredFormat>, Status> fetch(FormatBudget budget = FormatBudget()) {
    dtv1::ClipboardSource source;
    source.selection = dtv1::ClipboardSelection::Clipboard;
    source.sequence = 9;
    return run(fetch_transfer_data(client, source, "text/plain", std::move(budget)));
  }
};

std::string contents(const StoredFormat& store) {
  std::string out;
  for (std::uint64_t at = 0; at < store.length();) {
    auto got = store.read_chunk(at, kStoreIoLimit);
    out += got->as_string_view();
    at += got->size();
  }
  return out;
}

TEST(FetchTransferData, AnswerSequences) {
  const std::string big_run(262144, 'a');
  // More than the channel's window, so the source waits for credit that
  // comes back only as the store catches up.
  const std::string past_window = varied(9 << 20);
  std::string altered = past_window;
  // Flips the lowest bit of the middle byte. The altered content is sent with the digest of the
  // original, so the lengths agree and only the end check can tell.
  altered[altered.size() / 2] ^= 1;
  std::vector<Step> error_past_window = answers_for(past_window, 64 << 10, past_window);
  error_past_window.back() = error(13, "the format could not be read");
  // In the time cases 31 s between pieces is too long, while 45 s after a pending is not. In the
  // case over the declared length 150 bytes are declared: the first 100 fit, the second would make
  // 200. An end after 3 of 4 bytes fails although its digest is that of the bytes sent.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int32_t code;    // 0: a store holding `expected`
    std::string expected;  // or the failure's message
  } cases[] = {
      {"plain", {length(3), chunk("abc"), end_of("abc")}, 0, "abc"},
      {"pending then 45 s later the data", {pending(), Wait{45s}, length(3), chunk("abc"), end_of("abc")}, 0, "abc"},
      {"empty", {length(0), end_of("")}, 0, ""},
      {"empty pieces change nothing", {length(2), chunk(""), chunk("ab"), end_of("ab")}, 0, "ab"},
      {"a piece of 256 KiB", {length(262144), chunk(big_run), end_of(big_run)}, 0, big_run},
      {"over the declared length", {length(150), data_of(100), data_of(100)}, 15,
       "the format exceeds its declared length"},
      {"a piece over 256 KiB", {length(1 << 20), data_of(262145)}, 15,
       "the format exceeds its declared length"},
      {"30 s of silence", {}, 4, "the data source stopped sending"},
      {"30 s of silence between pieces", {length(6), chunk("abc"), Wait{31s}, chunk("def")}, 4,
       "the data source stopped sending"},
      {"pending and then silence", {pending(), Wait{kPendingAnswerWait + 1s}, length(0)}, 4,
       "the data source stopped sending"},
      {"pending twice", {pending(), pending(), length(0)}, 15, "the format source returned no length"},
      {"pending false", {pending(false)}, 15, "the format source returned no length"},
      {"end short of the length", {length(4), chunk("abc"), end_of("abc")}, 15,
       "the data does not match its digest"},
      {"a 31-byte digest", {length(3), chunk("abc"), end_of("abc", 31)}, 15,
       "the data does not match its digest"},
      {"a wrong digest", {length(3), chunk("abd"), end_of("abc")}, 15, "the data does not match its digest"},
      {"9 MiB in 64 KiB answers", answers_for(past_window, 64 << 10, past_window), 0, past_window},
      {"9 MiB with one bit changed", answers_for(altered, 256 << 10, past_window), 15,
       "the data does not match its digest"},
      {"an error after 9 MiB", error_past_window, 13, "the format could not be read"},
      {"a second length", {length(3), length(3)}, 15, "the data came in an unknown form"},
      {"pending after the length", {length(3), pending()}, 15, "the data came in an unknown form"},
      {"the source's error", {error(5, "format not offered")}, 5, "format not offered"},
      {"a later error", {length(3), chunk("a"), error(13, "the format could not be read")}, 13,
       "the format could not be read"},
      {"closed before answering", {CloseChannel{}}, 14, "the connection ended"},
      {"not a DataResponse", {RawFrame{{0x03, 0x12, 0x05, 0x01}}}, 15, "malformed format message"},
      {"no part", {RawFrame{{0x00}}}, 15, "the data came in an unknown form"},
  };
  const std::size_t files_between_cases = open_files();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's large store may still be closing aside: counted now,
    // it would be missing from the count after this case.
    for (int i = 0; i < 100 && open_files() != files_between_cases; ++i) std::this_thread::sleep_for(20ms);
    Session s;
    // Counted once the session exists, so its own descriptors are part of the base and a
    // difference comes from the fetch.
    const std::size_t files_before = open_files();
    auto agent = s.answer(std::move(c.steps));
    auto got = s.fetch();
    ASSERT_TRUE(s.request);
    EXPECT_EQ(*s.request->mime_type(), "text/plain");
    EXPECT_EQ(s.request->clipboard()->sequence, 9u);
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(contents(**got), c.expected);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.expected);
      // A large store is closed beside the fetch, a moment after it failed.
      for (int i = 0; i < 100 && open_files() != files_before; ++i) s.rt.context().run_one_for(20ms);
      EXPECT_EQ(open_files(), files_before);  // a failed fetch leaves no file
    }
  }
}

TEST(FetchTransferData, TheDeclaredLengthIsChargedBeforeAnythingIsStored) {
  // At most 100 bytes for one format and 120 for the session. 101 breaks the first limit; the
  // later 100 is within it, but with the 30 already held it makes 130, over the second.
  FormatBudget budget(100, 120);
  const std::string thirty(30, 't');
  {
    Session s;
    auto agent = s.answer({length(101)});
    auto got = s.fetch(budget);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, 8);
    EXPECT_EQ(got.error().message, "the format is too large to be stored");
  }
  Session s;
  auto first_agent = s.answer({length(30), chunk(thirty), end_of(thirty)});
  auto first = s.fetch(budget);
  ASSERT_TRUE(first);
  auto second_agent = s.answer({length(100)});
  auto second = s.fetch(budget);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "the session holds too much format data");
  first->reset();
  // Zero shows that the stored format gave its 30 back with its last reference, that the refused
  // 100 was not kept, and that the test's budget shares its count with the copies handed to fetch.
  EXPECT_EQ(budget.held(), 0u);
}

// A process file size limit makes the temporary file refuse writes past it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Writing past the limit raises SIGXFSZ, which by default kills the process. Ignored, the
    // write fails with EFBIG instead, and the store can report it.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    // Only the soft limit is lowered. A process without privileges cannot raise a lowered hard
    // limit again, so the destructor could not undo that.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    // After the limit is put back, not before: in between, a long write could still raise the
    // signal and meet the previous handler.
    std::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit before_{};
  void (*previous_handler_)(int) = nullptr;
};

TEST(FetchTransferData, AStoreThatFailsEndsTheFetch) {
  const std::string content = varied(6 << 20);
  Session s;
  const std::size_t files_before = open_files();
  auto agent = s.answer(answers_for(content, 64 << 10, content));
  base::Result<std::shared_ptr<const StoredFormat>, Status> got;
  {
    const FileSizeLimit limit(1 << 20);
    got = s.fetch();
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 8);
  EXPECT_EQ(got.error().message, "the format could not be stored");
  // When a store job fails, the fetch returns without closing the writer's file itself; it closes
  // with the writer's last holder, which may be a moment later. Hence the polling, about 2 s at
  // most.
  for (int i = 0; i < 100 && open_files() != files_before; ++i) s.rt.context().run_one_for(20ms);
  EXPECT_EQ(open_files(), files_before);
}

TEST(FetchTransferData, WhatCameIsStoredWhileTheSourcePauses) {
  // Less than a store batch, then a pause: the bytes go to the store during
  // it rather than with the rest.
  const std::string first = varied(100 << 10), content = first + "tail";
  Session s;
  // The first piece is 100 KiB, under the 512 KiB batch, and the 10 s pause stays under the 30 s
  // of silence that would end the fetch.
  auto agent = s.answer({length(content.size()), chunk(first), Wait{10s}, chunk("tail"), end_of(content)});
  const auto before = open_file_sizes();
  dtv1::ClipboardSource source;
  auto fetch = s.rt.spawn(fetch_transfer_data(s.client, source, "text/plain", FormatBudget()));
  // Two virtual seconds at the most, well inside the source's pause, while
  // the file work on the blocking pool goes on in real time.
  for (int i = 0; i < 200 && bytes_in_files_opened_since(before) < first.size(); ++i) {
    s.rt.advance(10ms);
    s.rt.context().run_one_for(20ms);
  }
  // Equal, not just at least: the four bytes of the tail are still unsent, so the store can hold
  // nothing more.
  EXPECT_EQ(bytes_in_files_opened_since(before), first.size());
  EXPECT_FALSE(fetch.is_finished());
  auto got = s.run(fetch.join());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(contents(***got), content);
}

TEST(FetchTransferData, AbandonedFetchLeavesNoFile) {
  Session s;
  const std::size_t files_before = open_files();
  // Three of six bytes and then silence, so the fetch is left waiting for the channel with its
  // file open.
  auto agent = s.answer({length(6), chunk("abc")});
  dtv1::ClipboardSource source;
  auto fetch = s.rt.spawn(fetch_transfer_data(s.client, source, "text/plain", FormatBudget()));
  for (int i = 0; i < 100 && open_files() == files_before; ++i) s.rt.context().run_one_for(20ms);
  // Well short of the 30 s of silence, so it is the test that ends the fetch and not the deadline.
  s.rt.advance(5s);
  EXPECT_FALSE(fetch.is_finished());
  EXPECT_GT(open_files(), files_before);  // the writer's file
  fetch.stop();
  for (int i = 0; i < 100 && open_files() != files_before; ++i) s.rt.context().run_one_for(20ms);
  EXPECT_EQ(open_files(), files_before);
}

}  // namespace
}  // namespace desktop::session::data
