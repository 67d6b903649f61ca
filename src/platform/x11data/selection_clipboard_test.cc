// The clipboard selection against xclip, a real peer on the test display.
#include "platform/x11data/selection_clipboard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <random>
#include <thread>

#include "base/runtime.h"
#include "platform/x11data/data_thread.h"

namespace platform::x11data {
namespace {

using namespace std::chrono_literals;

// Exercises the clipboard implementation against real xclip processes on the display, in both
// directions: xclip reading what is published here, and the class reading what xclip owns. Each
// test calls start() first, which builds the clipboard on the fixture's data thread and records
// each reported change under a mutex. Publications serve their bytes from an in-memory source, and
// the fixture's helpers turn one-shot replies into blocking calls. Sequence numbers tie the steps
// together: a test keeps the number it got from a publication or a wait and passes it on to show
// what is current and what is stale.
struct Command {
  // Stays -1 when the shell could not be started, so a check against 0 fails then too.
  int status = -1;
  std::string out;
};

Command run(const std::string& command) {
  Command r;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // This is the wait status, not the bare exit code; it is 0 only when the command exited normally
  // with code 0.
  r.status = ::pclose(p);
  return r;
}

// Returns an empty string for a refusal, a failure or the 20 second timeout alike, since the
// status is dropped.
std::string xclip_out(const std::string& target) {
  return run("timeout 20 xclip -selection clipboard -t '" + target + "' -o 2>/dev/null").out;
}

std::string temp_file(const std::string& content) {
  // Must be a writable array: mkstemp replaces the X characters in place, and the result is the
  // name returned below.
  char name[] = "/tmp/selection-test-XXXXXX";
  int fd = ::mkstemp(name);
  ::close(fd);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a command reads it.
  std::ofstream(name, std::ios::binary) << content;
  return name;
}

// xclip takes the clipboard and serves it from the background.
void xclip_in(const std::string& target, const std::string& content) {
  auto file = temp_file(content);
  // Output must be redirected: the background xclip would otherwise inherit the pipe from run()
  // and hold it open, and the read loop there would not see the end. A failed assertion leaves
  // only this helper, not the calling test.
  ASSERT_EQ(run("xclip -selection clipboard -t '" + target + "' -i " + file + " >/dev/null 2>&1").status, 0);
  std::remove(file.c_str());
}

std::string random_bytes(std::size_t n) {
  // The fixed seed makes the bytes the same on every run.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Serves fixed bytes per target; targets in `silent` never answer.
struct MapSource : TargetSource {
  // Filled in before publishing, because fetch() reads `content` and `silent` without taking the
  // mutex.
  std::map<std::string, std::string> content;
  std::set<std::string> silent;
  std::mutex mu;
  // Guarded by `mu`: fetch() appends on the data thread while the test thread goes through the
  // list.
  std::vector<std::function<void(std::optional<SelectionData>)>> held;
  void fetch(const std::string& target, std::uint32_t, std::function<void(std::optional<SelectionData>)> done) override {
    if (silent.count(target)) {
      std::lock_guard lock(mu);
      // Kept rather than dropped, so that the request stays open and only the deadline can end it.
      held.push_back(std::move(done));
      return;
    }
    auto it = content.find(target);
    if (it == content.end()) return done(std::nullopt);
    // The span points into this private copy, and `keep` travels with it, so the bytes outlive
    // both this call and the source itself.
    auto keep = std::make_shared<std::string>(it->second);
    SelectionData d{keep, {reinterpret_cast<const std::uint8_t*>(keep->data()), keep->size()}};
    // Answer later, from another thread, as a session read would.
    std::thread([done, d] { done(d); }).detach();
  }
};

class SelectionClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = DataThread::start();
    ASSERT_TRUE(t.has_value()) << t.error();
    thread_ = std::move(*t);
  }
  void TearDown() override {
    // The clipboard goes first because the data thread must outlive it.
    clipboard_.reset();
    thread_.reset();
  }
  // Separate from SetUp() so that a test can choose its own deadline.
  void start(SelectionLimits limits = {}) {
    clipboard_ = start_selection_clipboard(*thread_, limits);
    clipboard_->set_change_listener([this](ClipboardChange c) {
      // The listener runs on the data thread while tests read the list from their own.
      std::lock_guard lock(mu_);
      changes_.push_back(c);
    });
  }
  std::uint64_t wait_for_change_after(std::uint64_t seq) {
    // Polls for at most 500 × 10 ms, about 5 seconds. The value returned is the current one, which
    // can be more than one step past `seq`.
    for (int i = 0; i < 500 && clipboard_->sequence() <= seq; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(clipboard_->sequence(), seq);
    return clipboard_->sequence();
  }
  // Without `expected`, the counter's value at the time of the call is used. A missing reply and a
  // refused publication both come back as nothing.
  PublishOutcome publish(std::uint64_t id, std::vector<std::string> targets, std::shared_ptr<TargetSource> source,
                         std::optional<std::uint64_t> expected = std::nullopt) {
    auto [tx, rx] = base::reply_channel<PublishOutcome>();
    clipboard_->publish(id, expected.value_or(clipboard_->sequence()), std::move(targets), std::move(source),
                        std::move(tx));
    auto r = rt_.block_on(rx.recv());
    return r && *r ? **r : std::nullopt;
  }
  base::Result<std::vector<std::uint8_t>, ReadError> read(std::uint64_t seq, std::string target, std::uint64_t max) {
    auto [tx, rx] = base::reply_channel<base::Result<std::vector<std::uint8_t>, ReadError>>();
    clipboard_->read_target(seq, std::move(target), max, std::move(tx));
    auto r = rt_.block_on(rx.recv());
    // A reply that never came is reported as `unavailable`, the same as a lost connection.
    if (!r || !*r) return base::make_unexpected(ReadError::unavailable);
    return std::move(**r);
  }
  std::vector<std::string> targets(std::uint64_t seq) {
    auto [tx, rx] = base::reply_channel<base::Result<std::vector<std::string>, ReadError>>();
    clipboard_->read_targets(seq, std::move(tx));
    auto r = rt_.block_on(rx.recv());
    // The layers are the received reply, its value and the read's result; a failure in any of them
    // gives an empty list.
    return r && *r && **r ? ***r : std::vector<std::string>{};
  }

  base::Runtime rt_{base::Runtime::Options{.workers = 1}};
  std::unique_ptr<DataThread> thread_;
  std::shared_ptr<SelectionClipboard> clipboard_;
  std::mutex mu_;
  std::vector<ClipboardChange> changes_;
};

TEST_F(SelectionClipboardTest, XclipReadsAPublicationByteExactLargeContentByIncr) {
  start();
  auto source = std::make_shared<MapSource>();
  // The image is 5 << 20 = 5,242,880 bytes, the large case among the three.
  source->content = {{"UTF8_STRING", "caf\xc3\xa9"}, {"text/html", "<b>x</b>"}, {"image/png", random_bytes(5 << 20)}};
  auto published = publish(1, {"UTF8_STRING", "text/html", "image/png", "not a type"}, source);
  ASSERT_TRUE(published);
  EXPECT_TRUE(clipboard_->holds(1, published->sequence));

  auto listed = xclip_out("TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/html", "image/png"}) {
    EXPECT_NE(listed.find(t), std::string::npos) << t;
  }
  EXPECT_EQ(listed.find("not a type"), std::string::npos);
  EXPECT_EQ(xclip_out("UTF8_STRING"), source->content["UTF8_STRING"]);
  EXPECT_EQ(xclip_out("text/html"), source->content["text/html"]);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(xclip_out("image/png") == source->content["image/png"]);

  // Another program's copy supersedes the publication.
  xclip_in("UTF8_STRING", "other");
  auto seq = wait_for_change_after(published->sequence);
  EXPECT_FALSE(clipboard_->holds(1, seq));
  std::lock_guard lock(mu_);
  ASSERT_FALSE(changes_.empty());
  EXPECT_TRUE(changes_.front().ours);
  EXPECT_FALSE(changes_.back().ours);
}

TEST_F(SelectionClipboardTest, ASilentSourceIsRefusedAtTheDeadlineAndOthersAreServedMeanwhile) {
  start({.answer_deadline = 1500ms});
  auto source = std::make_shared<MapSource>();
  source->content = {{"UTF8_STRING", "quick"}};
  source->silent = {"text/html"};
  ASSERT_TRUE(publish(1, {"UTF8_STRING", "text/html"}, source));

  auto began = std::chrono::steady_clock::now();
  std::thread slow([&] { EXPECT_EQ(run("timeout 20 xclip -selection clipboard -t text/html -o 2>/dev/null").out, ""); });
  // Gives the slow reader time to have its request pending, so the next read shows that it does
  // not block others.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "quick");
  slow.join();
  auto waited = std::chrono::steady_clock::now() - began;
  // The lower bound leaves 100 ms of slack under the 1500 ms deadline; the upper one stays below
  // both the default deadline and xclip's timeout, each 20 seconds, so neither can be what ended
  // the wait.
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, 10s);
  // The late answer goes nowhere.
  std::lock_guard lock(source->mu);
  for (auto& done : source->held) done(std::nullopt);
}

TEST_F(SelectionClipboardTest, ReadsALocalOwnerByIncrWithinTheLimitAndOnlyWhileItIsCurrent) {
  start();
  // Taken before xclip starts, or the change could be missed by the wait.
  auto before = clipboard_->sequence();
  auto png = random_bytes(5 << 20);
  xclip_in("image/png", png);
  auto seq = wait_for_change_after(before);

  auto listed = targets(seq);
  EXPECT_NE(std::find(listed.begin(), listed.end(), "image/png"), listed.end());
  auto got = read(seq, "image/png", 8 << 20);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::string(got->begin(), got->end()) == png);
  // Over the limit, whether declared by INCR or found while reading.
  EXPECT_EQ(read(seq, "image/png", 1 << 20).error(), ReadError::too_large);

  xclip_in("UTF8_STRING", "small");
  auto next = wait_for_change_after(seq);
  // The old number fails although the content would fit the limit.
  EXPECT_EQ(read(seq, "UTF8_STRING", 1024).error(), ReadError::superseded);
  auto small = read(next, "UTF8_STRING", 1024);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(std::string(small->begin(), small->end()), "small");
  // "small" is 5 bytes, over the limit of 3.
  EXPECT_EQ(read(next, "UTF8_STRING", 3).error(), ReadError::too_large);
}

TEST_F(SelectionClipboardTest, AnOfferBecomesAtMost64Targets) {
  start();
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("application/x-marquen-many-" + std::to_string(i));
  ASSERT_TRUE(publish(1, many, std::make_shared<MapSource>()));
  auto listed = xclip_out("TARGETS");
  // One line per target: the 64 kept from the 70 offered, plus TARGETS and TIMESTAMP, makes 66.
  // The names kept are the first ones, 0 to 63.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 2 + 64);
  EXPECT_NE(listed.find("application/x-marquen-many-63\n"), std::string::npos);
  EXPECT_EQ(listed.find("application/x-marquen-many-64\n"), std::string::npos);
}

TEST_F(SelectionClipboardTest, WithdrawingEmptiesOnlyOurOwnContent) {
  start();
  auto source = std::make_shared<MapSource>();
  source->content = {{"UTF8_STRING", "ours"}};
  auto first = publish(1, {"UTF8_STRING"}, source);
  ASSERT_TRUE(first);
  clipboard_->withdraw(1);
  wait_for_change_after(first->sequence);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "");

  auto second = publish(2, {"UTF8_STRING"}, source);
  ASSERT_TRUE(second);
  xclip_in("UTF8_STRING", "theirs");
  auto seq = wait_for_change_after(second->sequence);
  clipboard_->withdraw(2);
  // No change is expected, so there is nothing to wait for; the pause gives a wrong one time to
  // show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clipboard_->sequence(), seq);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "theirs");
  // A publication that expects content the clipboard no longer shows.
  auto [tx, rx] = base::reply_channel<PublishOutcome>();
  // Uses the channel directly, because the helper would not tell a refusal from a missing reply.
  clipboard_->publish(3, second->sequence, {"UTF8_STRING"}, source, std::move(tx));
  auto r = rt_.block_on(rx.recv());
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(**r);
}

// A session's next copy replaces its previous one: our withdrawal of the
// previous content, whose owner notice may come before or after the next
// publication, does not count as a change of what the next one expects.
TEST_F(SelectionClipboardTest, OurOwnWithdrawalLeavesTheNextPublicationItsPlace) {
  start();
  auto content = [](std::string text) {
    auto s = std::make_shared<MapSource>();
    s->content = {{"UTF8_STRING", std::move(text)}};
    return s;
  };
  auto first = publish(1, {"UTF8_STRING"}, content("first"));
  ASSERT_TRUE(first);
  // At once, before the withdrawal's notice.
  clipboard_->withdraw(1);
  // Passes the first publication's number explicitly; the default would read the counter, which
  // the withdrawal may already have moved.
  auto second = publish(2, {"UTF8_STRING"}, content("second"), first->sequence);
  ASSERT_TRUE(second);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "second");
  EXPECT_TRUE(clipboard_->holds(2, second->sequence));
  // Once the withdrawal's notice has moved the counter.
  clipboard_->withdraw(2);
  wait_for_change_after(second->sequence);
  // The counter is already past this number, but only through our own withdrawal, so the
  // publication must still succeed.
  auto third = publish(3, {"UTF8_STRING"}, content("third"), second->sequence);
  ASSERT_TRUE(third);
  EXPECT_EQ(xclip_out("UTF8_STRING"), "third");
  // Its notices are our own, as the publications' are: no one else changed
  // the clipboard.
  std::lock_guard lock(mu_);
  // Without this check the loop would pass on an empty list.
  ASSERT_FALSE(changes_.empty());
  for (const auto& c : changes_) EXPECT_TRUE(c.ours) << c.sequence;
}

}  // namespace
}  // namespace platform::x11data
