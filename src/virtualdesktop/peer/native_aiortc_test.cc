// Our offering side against an independent WebRTC implementation: a small
// aiortc peer (testing/aiortc_answerer.py) answers, takes our lanes as it
// sees them and echoes one message. Runs in a private network namespace.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/runtime.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/testing/peer_pair.h"

namespace virtualdesktop::peer {
namespace {

using namespace std::chrono_literals;
using testing::is;
using E = PeerConnectionEvent;
using Json = nlohmann::json;

// A child process with its standard input and output on pipes.
class Child {
 public:
  // A failed pipe or fork leaves pid_ at -1, which started() reports. A failed exec shows only
  // later, as exit status 127.
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    // Close-on-exec drops the original pipe ends in the child at execv, while the dup2 copies on 0
    // and 1 survive. Without it the child would keep a write end of its own input open and never
    // see that input end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      // _exit skips the exit handlers and stdio buffers that the fork copied from the test
      // process.
      _exit(127);
    }
    // The parent has to give up the child's ends: while it held out[1], read_line would not see
    // end of file after the child has gone.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  // The kill is skipped once wait() has reaped the child, since its pid may by then belong to
  // another process. Otherwise the waitpid after the kill keeps a zombie from staying behind.
  ~Child() {
    close_input();
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // One write may take only part of a long line, so the loop goes on from `at` until the newline
  // is out too.
  bool write_line(const std::string& line) {
    std::string all = line + "\n";
    std::size_t at = 0;
    while (at < all.size()) {
      ssize_t n = write(to_child_, all.data() + at, all.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Yields one line without its newline, or nothing at the time limit, at end of output or on a
  // read error. Bytes past the newline stay in buffer_ for the next call: after reading "a\nb\n"
  // at once, the first call gives "a" and the second gives "b" without touching the pipe.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the deadline check above ends the
      // loop.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_input() {
    if (to_child_ >= 0) close(to_child_);
    // The reset makes a second call harmless, as when the destructor follows an explicit
    // close_input().
    to_child_ = -1;
  }

  // The exit status, once the child ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG returns 0 while the child still runs, so the loop looks again every 20 ms. A child
      // ended by a signal gives -1, which no normal exit status can be.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

TEST(NativeAgainstAiortc, AnIndependentPeerTakesTheLanesAndEchoes) {
  auto stack = NativeStack::start(NativeStackOptions{.use_loopback = true});
  ASSERT_TRUE(stack);
  base::Runtime runtime(base::Runtime::Options{.workers = 2});
  auto run = [&runtime](auto task) {
    auto r = runtime.block_on(std::move(task));
    if (!r) throw std::runtime_error("the test task did not finish");
    return std::move(*r);
  };

  auto parts = NativePeerConnector(*stack).create(runtime.executor(), true, {});
  ASSERT_TRUE(parts);
  auto ours = parts->connection;
  auto relayed = testing::relay_signals(runtime.executor(), std::move(parts->events),
                                        [](const E&) {});
  // The child gets its request as a single line, so the whole candidate set must be there before
  // it is written. Matching Failed as well ends the wait early instead of using up the 20 seconds.
  auto gathered = run(testing::next_event(
      relayed.events,
      [](const E& e) { return is<E::CandidatesGathered>(e) || is<E::Failed>(e); }, 20s));
  ASSERT_TRUE(gathered && is<E::CandidatesGathered>(*gathered));

  Json request;
  {
    std::lock_guard lock(relayed.signals->mu);
    request["offer"] = relayed.signals->local_sdp;
    request["candidates"] = relayed.signals->candidates;
  }
  Child peer({"/usr/bin/python3", NORLA_AIORTC_ANSWERER});
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(peer.write_line(request.dump()));

  std::vector<Json> channels;
  std::optional<std::string> answer;
  std::optional<std::size_t> echoed;
  // Reads one record and files it by its keys. Each loop below waits for its own kind but keeps
  // whatever else arrives, so a channel record read while waiting for the answer still counts
  // later.
  auto take = [&](std::chrono::milliseconds limit) {
    auto line = peer.read_line(limit);
    if (!line) return false;
    auto record = Json::parse(*line);
    if (record.contains("answer")) answer = record["answer"].get<std::string>();
    if (record.contains("channel")) channels.push_back(record["channel"]);
    if (record.contains("echoed")) echoed = record["echoed"].get<std::size_t>();
    return true;
  };
  while (!answer) ASSERT_TRUE(take(30s)) << "no answer from the aiortc peer";

  // The independent peer names its certificate by one SHA-256 line, and
  // takes our lanes' limit as the message limit of its own.
  auto fingerprint = sdp_fingerprint(*answer);
  EXPECT_TRUE(fingerprint) << (fingerprint ? "" : fingerprint.error().text);
  EXPECT_EQ(sdp_max_message_size(*answer), 65536u);
  ASSERT_TRUE(ours.set_remote_description(*answer, false));
  ASSERT_TRUE(run(testing::all_lanes_open(relayed.events, 30s)));

  while (channels.size() < kLaneCount) ASSERT_TRUE(take(20s)) << channels.size() << " channels seen";
  std::set<std::string> labels;
  for (const auto& c : channels) {
    auto label = c["label"].get<std::string>();
    labels.insert(label);
    EXPECT_EQ(c["protocol"], std::string(kLaneProtocol)) << label;
    EXPECT_TRUE(c["max_lifetime"].is_null()) << label;
    // For retransmits, 0 and null are opposites: 0 means a lost message is not sent again, while
    // null sets no limit and, with a null lifetime, makes the lane reliable.
    if (label == "realtime") {
      EXPECT_EQ(c["ordered"], false);
      EXPECT_EQ(c["max_retransmits"], 0);
    } else {
      EXPECT_EQ(c["ordered"], true) << label;
      EXPECT_TRUE(c["max_retransmits"].is_null()) << label;
    }
  }
  // Comparing sets also catches a repeated label: it would fill a place in `channels` but leave
  // `labels` one short.
  std::set<std::string> expected;
  for (std::size_t i = 0; i < kLaneCount; ++i) expected.insert(std::string(*lane_label(i)));
  EXPECT_EQ(labels, expected);

  auto message = testing::pattern_bytes(kMaxLaneMessage, 77);
  // The peer's limit of 65,536 is above our own, so it does not narrow the lane and a message of
  // full size is accepted. Comparing with true rules out both a full budget (false) and a closed
  // lane (an error).
  ASSERT_EQ(ours.send(kFirstBulkLane, message), true);
  auto back = run(testing::next_event(
      relayed.events,
      [](const E& e) {
        auto* m = std::get_if<E::Message>(&e.kind);
        return (m && m->lane == kFirstBulkLane) || is<E::Failed>(e);
      },
      20s));
  ASSERT_TRUE(back && is<E::Message>(*back));
  EXPECT_EQ(std::get<E::Message>(back->kind).bytes, message);
  while (!echoed) ASSERT_TRUE(take(10s));
  EXPECT_EQ(*echoed, kMaxLaneMessage);

  // Our end closes and the child's input ends before its exit is awaited. Expecting 0 fails on a
  // timeout (nothing), a signal (-1) and an error status alike.
  ours.close();
  peer.close_input();
  EXPECT_EQ(peer.wait(10s), 0);
  runtime.shutdown(2s);
}

}  // namespace
}  // namespace virtualdesktop::peer
