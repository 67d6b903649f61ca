/*
 * Drives a DevToolsClient over two pipes whose far ends the test holds, so the test reads the
 * commands the client writes and answers with bytes of its own choosing. The client's callbacks
 * may run on its reader thread; FakeBrowser and Replies therefore store what arrives under a mutex
 * and wake the test thread through a condition variable. Their waits give up after five seconds
 * with a failed expectation, whereas read_command blocks without a limit. The DevToolsMessage
 * tests need no pipe and call the parser and the encoder directly.
 */
#include "platform/webview/devtools_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <gtest/gtest.h>

using platform::webview::DevToolsClient;
using platform::webview::DevToolsEvent;
using platform::webview::DevToolsReply;
using platform::webview::parse_devtools_message;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The browser's side of the pipe, played by the test.
struct FakeBrowser {
  int commands = -1;  // what the client wrote
  int replies = -1;   // what the client reads

  std::mutex mu;
  std::condition_variable cv;
  std::deque<DevToolsEvent> events;
  std::optional<std::string> closed;

  std::unique_ptr<DevToolsClient> client;

  explicit FakeBrowser(std::size_t max_message = platform::webview::kMaxBrowserMessage) {
    // Index 0 is the read end and index 1 the write end. The client takes to[1] and from[0] and
    // closes them itself; this side keeps and closes the other two.
    int to[2], from[2];
    EXPECT_EQ(pipe2(to, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(from, O_CLOEXEC), 0);
    commands = to[0];
    replies = from[1];
    client = std::make_unique<DevToolsClient>(
        to[1], from[0],
        DevToolsClient::Handlers{[this](DevToolsEvent e) {
                                   std::lock_guard lock(mu);
                                   events.push_back(std::move(e));
                                   cv.notify_all();
                                 },
                                 [this](std::string error) {
                                   std::lock_guard lock(mu);
                                   closed = std::move(error);
                                   cv.notify_all();
                                 }},
        max_message);
  }
  ~FakeBrowser() {
    // The client goes first, since its handlers use this object's members. Closing replies while
    // the reader still ran would also look like the browser closing its pipe.
    client.reset();
    if (commands >= 0) close(commands);
    if (replies >= 0) close(replies);
  }

  // Adds no NUL: the caller does, so a test can split one message over several writes or join
  // several in one.
  void write_raw(std::string_view bytes) {
    ASSERT_EQ(write(replies, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next NUL-terminated command the client wrote.
  nlohmann::json read_command() {
    // Read byte by byte so as not to swallow the start of a following command. If the pipe ends
    // before any byte, parsing the empty text throws.
    std::string text;
    char c = 0;
    while (read(commands, &c, 1) == 1 && c != '\0') text.push_back(c);
    return nlohmann::json::parse(text);
  }
  std::string wait_closed() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return closed.has_value(); }));
    return closed.value_or("");
  }
  DevToolsEvent wait_event() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return !events.empty(); }));
    // A failed expectation does not stop the function, and front() on an empty deque is undefined.
    if (events.empty()) return {};
    auto e = std::move(events.front());
    events.pop_front();
    return e;
  }
};

// Collects replies as they come.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, base::Result<nlohmann::json, std::string>> got;
  // The callback keeps its own copy of the name because it may run after slot returns, and it
  // points at this object, which must outlive it.
  DevToolsClient::Reply slot(std::string name) {
    return [this, name](base::Result<nlohmann::json, std::string> r) {
      std::lock_guard lock(mu);
      got.emplace(name, std::move(r));
      cv.notify_all();
    };
  }
  base::Result<nlohmann::json, std::string> wait(const std::string& name) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return got.count(name) > 0; })) << name;
    if (!got.count(name)) return base::make_unexpected(std::string("no reply"));
    return got.at(name);
  }
};

}  // namespace

TEST(DevToolsClient, RepliesFindTheirCommandsAcrossSplitAndJoinedFrames) {
  FakeBrowser browser;
  Replies replies;
  browser.client->send("Target.setAutoAttach", {{"flatten", true}}, {}, replies.slot("attach"));
  browser.client->send("Runtime.evaluate", {{"expression", "1+1"}}, "S1", replies.slot("eval"));
  auto first = browser.read_command();
  auto second = browser.read_command();
  EXPECT_EQ(first["method"], "Target.setAutoAttach");
  // An empty session leaves the key out of the command.
  EXPECT_FALSE(first.contains("sessionId"));
  EXPECT_EQ(second["sessionId"], "S1");
  EXPECT_NE(first["id"], second["id"]);

  // The second reply first, split mid-message; then an event and the first
  // reply joined in one write.
  std::string r2 = nlohmann::json{{"id", second["id"]}, {"result", {{"v", 2}}}, {"sessionId", "S1"}}.dump();
  // With a one-digit id the cut falls right after the number. No NUL has arrived yet, so these
  // seven bytes must wait for the rest.
  browser.write_raw(r2.substr(0, 7));
  browser.write_raw(r2.substr(7) + '\0');
  std::string event = R"({"method":"Target.attachedToTarget","params":{"sessionId":"S2"}})";
  std::string r1 = nlohmann::json{{"id", first["id"]}, {"result", nlohmann::json::object()}}.dump();
  browser.write_raw(event + '\0' + r1 + '\0');

  auto got2 = replies.wait("eval");
  ASSERT_TRUE(got2);
  EXPECT_EQ((*got2)["v"], 2);
  ASSERT_TRUE(replies.wait("attach"));
  auto e = browser.wait_event();
  EXPECT_EQ(e.method, "Target.attachedToTarget");
  EXPECT_EQ(e.params["sessionId"], "S2");
}

TEST(DevToolsClient, ErrorReplyIsAValueAndAReplyToAnUnknownIdIsIgnored) {
  FakeBrowser browser;
  Replies replies;
  browser.client->send("Browser.setWindowBounds", nlohmann::json::object(), {}, replies.slot("bounds"));
  auto cmd = browser.read_command();
  // Sent ahead of the real reply on the same pipe, so it has been read by the time that reply
  // arrives and the alive check below covers it.
  browser.write_raw(R"({"id":999,"result":{}})"s + '\0');
  browser.write_raw(nlohmann::json{{"id", cmd["id"]}, {"error", {{"code", -32000}, {"message", "No window"}}}}.dump() +
                    '\0');
  auto r = replies.wait("bounds");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No window");
  EXPECT_TRUE(browser.client->alive());
}

TEST(DevToolsClient, BrowserFaultsEndTheConnectionAndFailPendingReplies) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: the browser closes its pipe
    const char* error;
  };
  const Case cases[] = {
      {"oversize", std::string(64, 'x'), "A browser message exceeds the size limit."},
      {"not json", "{\"id\":"s + '\0', "a browser message is not a JSON object"},
      {"bad id", R"({"id":"7","result":{}})"s + '\0', "a browser reply has a bad id"},
      {"bad session", R"({"method":"X","sessionId":5})"s + '\0', "a browser message has a bad session id"},
      {"closed", "", "the browser closed its pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of 32 bytes lets the malformed messages through to the parser, the longest being
    // 28 bytes, while the 64 bytes without a NUL exceed it before any message ends.
    FakeBrowser browser(32);
    Replies replies;
    browser.client->send("Page.enable", nlohmann::json::object(), "S", replies.slot("pending"));
    browser.read_command();
    if (c.bytes.empty()) {
      close(browser.replies);
      browser.replies = -1;
    } else {
      browser.write_raw(c.bytes);
    }
    // The same text must reach the closed handler, the reply still pending and a command sent
    // afterwards.
    EXPECT_EQ(browser.wait_closed(), c.error);
    auto pending = replies.wait("pending");
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error(), c.error);
    EXPECT_FALSE(browser.client->alive());
    // Later commands fail at once with the same reason.
    browser.client->send("Page.enable", nlohmann::json::object(), "S", replies.slot("later"));
    auto later = replies.wait("later");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), c.error);
  }
}

TEST(DevToolsClient, WritingToAGoneBrowserIsAnErrorNotASignal) {
  FakeBrowser browser;
  // This is the only read end, so the client's write fails with EPIPE. By default that also raises
  // SIGPIPE, which would end the test process.
  close(browser.commands);
  browser.commands = -1;
  Replies replies;
  browser.client->send("Page.enable", nlohmann::json::object(), "S", replies.slot("write"));
  auto r = replies.wait("write");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the browser pipe cannot be written: Broken pipe");
  EXPECT_EQ(browser.wait_closed(), "the browser pipe cannot be written: Broken pipe");
}

TEST(DevToolsClient, CallWaitsForItsReplyOrTheLimit) {
  FakeBrowser browser;
  // The call below blocks the test thread, so a second thread plays the browser.
  std::thread peer([&] {
    auto cmd = browser.read_command();
    browser.write_raw(nlohmann::json{{"id", cmd["id"]}, {"result", {{"ok", true}}}}.dump() + '\0');
    browser.read_command();  // left unanswered
  });
  auto ok = browser.client->call("Browser.getVersion", nlohmann::json::object(), {}, 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["ok"], true);
  auto late = browser.client->call("Browser.getVersion", nlohmann::json::object(), {}, 50ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the browser did not answer Browser.getVersion in time");
  peer.join();
}

TEST(DevToolsMessage, ShapesAreChecked) {
  auto reply = parse_devtools_message(R"({"id":3,"result":{"a":1},"sessionId":"S"})");
  ASSERT_TRUE(reply);
  auto& r = std::get<DevToolsReply>(*reply);
  EXPECT_EQ(r.id, 3);
  EXPECT_EQ(r.session, "S");
  EXPECT_EQ((*r.result)["a"], 1);

  auto event = parse_devtools_message(R"({"method":"Page.loadEventFired"})");
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::get<DevToolsEvent>(*event).params.is_object());

  // In order: not an object, neither result nor error, a result that is no object, a method that
  // is no text, parameters that are no object, and neither id nor method.
  for (const char* bad : {"[]", R"({"id":1})", R"({"id":1,"result":[]})", R"({"method":3})",
                          R"({"method":"X","params":[1]})", R"({"params":{}})"}) {
    EXPECT_FALSE(parse_devtools_message(bad)) << bad;
  }
}

TEST(DevToolsMessage, CommandTextCarriesNoRawNul) {
  // The s suffix keeps all three characters; a plain literal would end at the NUL. JSON writes
  // that NUL as an escape, which leaves the raw one free to mark the end of a command.
  auto text = platform::webview::encode_devtools_command(1, "Runtime.evaluate", {{"expression", "a\0b"s}}, "S");
  EXPECT_EQ(text.find('\0'), std::string::npos);
  auto back = nlohmann::json::parse(text);
  EXPECT_EQ(back["params"]["expression"], "a\0b"s);
  EXPECT_EQ(back["sessionId"], "S");
}
