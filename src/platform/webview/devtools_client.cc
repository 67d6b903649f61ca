/*
 * Speaks a JSON command protocol with a browser over two pipe descriptors, which the client owns
 * and closes on destruction. Callers' threads number a command, file its callback under that
 * number and write the NUL-terminated frame themselves. One reader thread splits the incoming
 * stream into messages, matches replies to callbacks by number and hands events to the owner's
 * handler. The first failure, on either side or by closing, is recorded once, answers the
 * callbacks still waiting and makes later sends fail at once. A second pipe wakes the reader to
 * stop or to report a failed write.
 */
#include "platform/webview/devtools_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/thread_name.h"
#include "platform/webview/frame_reader.h"

namespace platform::webview {

namespace {

// A browser that takes no input for this long is taken as hung.
constexpr int kWriteStallMs = 5000;

// An absent session id is not an error but comes back as an empty string, the same value that
// makes encode_devtools_command leave the field out.
base::Result<std::string, std::string> optional_session(const nlohmann::json& json) {
  auto s = json.find("sessionId");
  if (s == json.end()) return std::string();
  if (!s->is_string()) return base::make_unexpected(std::string("a browser message has a bad session id"));
  return s->get<std::string>();
}

std::string error_text(const nlohmann::json& error) {
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return m->get<std::string>();
  }
  return "the browser refused the command";
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

base::Result<DevToolsMessage, std::string> parse_devtools_message(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, tested on the next line,
  // so bad input cannot throw out of the reader thread.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return base::make_unexpected(std::string("a browser message is not a JSON object"));
  auto session = optional_session(json);
  if (!session) return base::make_unexpected(session.error());
  // The presence of "id" alone decides the kind: {"id":7,"result":{}} is a reply, {"method":"X"}
  // an event with empty parameters.
  if (auto id = json.find("id"); id != json.end()) {
    if (!id->is_number_integer()) return base::make_unexpected(std::string("a browser reply has a bad id"));
    DevToolsReply reply{id->get<std::int64_t>(), std::move(*session), nlohmann::json::object()};
    // An error from the browser is still a well-formed message: it lands in reply.result and fails
    // that one command, whereas an error returned from this function makes read_loop end the
    // connection.
    if (auto error = json.find("error"); error != json.end()) {
      reply.result = base::make_unexpected(error_text(*error));
    } else if (auto result = json.find("result"); result != json.end() && result->is_object()) {
      reply.result = std::move(*result);
    } else {
      return base::make_unexpected(std::string("a browser reply has neither result nor error"));
    }
    return DevToolsMessage(std::move(reply));
  }
  auto method = json.find("method");
  if (method == json.end() || !method->is_string())
    return base::make_unexpected(std::string("a browser message is neither a reply nor an event"));
  DevToolsEvent event{method->get<std::string>(), std::move(*session), nlohmann::json::object()};
  if (auto params = json.find("params"); params != json.end()) {
    if (!params->is_object()) return base::make_unexpected(std::string("a browser event has bad parameters"));
    event.params = std::move(*params);
  }
  return DevToolsMessage(std::move(event));
}

// Invalid UTF-8 in the parameters is written as the replacement character; the default handler of
// dump would throw instead.
std::string encode_devtools_command(std::int64_t id, std::string_view method, const nlohmann::json& params,
                                    std::string_view session) {
  nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) command["sessionId"] = session;
  // The pipe's framing forbids a NUL inside a message; ASCII escapes keep
  // one in a text from ever reaching the pipe raw.
  return command.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

DevToolsClient::DevToolsClient(int to_browser, int from_browser, Handlers handlers, std::size_t max_message)
    : to_browser_(to_browser), from_browser_(from_browser), handlers_(std::move(handlers)), max_message_(max_message) {
  // A hung browser must not block the sender forever.
  int flags = fcntl(to_browser_, F_GETFL);
  if (flags >= 0) fcntl(to_browser_, F_SETFL, flags | O_NONBLOCK);
  // Without the wake pipe the reader could not be stopped, so no thread is started; the object
  // stays usable, but every send is answered with the recorded failure.
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    fail("the browser connection cannot be watched: " + errno_text(errno), false);
    return;
  }
  reader_ = std::thread([this] { read_loop(); });
}

DevToolsClient::~DevToolsClient() {
  // The reader must be joined before the descriptors go, since it polls two of them.
  close();
  for (int fd : {to_browser_, from_browser_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

// Must run on a thread other than the reader, which it joins, so not from a handler. A second call
// is harmless: the thread is no longer joinable and fail keeps the first error.
void DevToolsClient::close() {
  if (reader_.joinable()) {
    char stop = 's';
    while (write(wake_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    reader_.join();
  }
  fail("the browser connection was closed", false);
}

std::string DevToolsClient::failure() const {
  std::lock_guard lock(mu_);
  return failure_;
}

// Only the first caller gets past the exchange. The callbacks are swapped out under the lock but
// run after it is released, because one may call send or failure, which take the same mutex.
void DevToolsClient::fail(std::string error, bool notify) {
  std::map<std::int64_t, Reply> pending;
  {
    std::lock_guard lock(mu_);
    if (failed_.exchange(true)) return;
    failure_ = error;
    pending.swap(pending_);
  }
  for (auto& [id, reply] : pending) reply(base::make_unexpected(error));
  if (notify && handlers_.closed) handlers_.closed(std::move(error));
}

base::Result<void, std::string> DevToolsClient::write_all(std::string_view bytes) {
  // A browser that went away turns writes into SIGPIPE; keep it from
  // ending the process and take the error instead.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  bool saw_epipe = false;
  base::Result<void, std::string> out;
  while (!bytes.empty()) {
    ssize_t n = write(to_browser_, bytes.data(), bytes.size());
    // A pipe may accept only part of a large frame: if 65536 of 70000 bytes go in, the remaining
    // 4464 are tried next.
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{to_browser_, POLLOUT, 0};
      // The limit applies to each wait, not to the whole message, so a slow browser that keeps
      // reading is never cut off.
      int r = poll(&p, 1, kWriteStallMs);
      if (r == 0) {
        out = base::make_unexpected(std::string("the browser stopped reading its pipe"));
        break;
      }
      continue;
    }
    // A write that returns 0 sets no errno, hence EIO stands in for it.
    saw_epipe = n < 0 && errno == EPIPE;
    out = base::make_unexpected("the browser pipe cannot be written: " + errno_text(n < 0 ? errno : EIO));
    break;
  }
  if (saw_epipe) {
    // Take the pending SIGPIPE so that unblocking does not deliver it.
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return out;
}

void DevToolsClient::send(std::string_view method, const nlohmann::json& params, std::string_view session,
                          Reply reply) {
  std::int64_t id = 0;
  std::optional<std::string> ended;
  {
    std::lock_guard lock(mu_);
    if (failed_) {
      ended = failure_;
    } else {
      id = next_id_++;
      // Filed before the frame is written, as the reader may receive the answer before write_all
      // returns.
      if (reply) pending_.emplace(id, std::move(reply));
    }
  }
  if (ended) {
    if (reply) reply(base::make_unexpected(std::move(*ended)));
    return;
  }
  std::string frame = encode_devtools_command(id, method, params, session);
  frame.push_back('\0');
  base::Result<void, std::string> written;
  {
    // Held for the whole frame so that two senders cannot interleave their bytes. Frames may go
    // out in a different order from their ids, which is harmless because replies are matched by
    // id.
    std::lock_guard lock(write_mu_);
    // After a failed write the stream may hold half a message: nothing
    // more may follow it.
    if (!write_error_.empty()) {
      written = base::make_unexpected(write_error_);
    } else {
      written = write_all(frame);
      if (!written) write_error_ = written.error();
    }
  }
  if (written) return;
  Reply taken;
  {
    std::lock_guard lock(mu_);
    // The entry may be gone already if fail swapped it out meanwhile. Whoever removes it runs the
    // callback, so it runs once.
    if (auto it = pending_.find(id); it != pending_.end()) {
      taken = std::move(it->second);
      pending_.erase(it);
    }
  }
  if (taken) taken(base::make_unexpected(written.error()));
  // The reader ends the connection and tells the owner.
  char why = 'w';
  while (write(wake_[1], &why, 1) < 0 && errno == EINTR) {
  }
}

// Must not be called from a handler or callback on the reader thread: that thread delivers the
// answer, so the wait could only time out.
base::Result<nlohmann::json, std::string> DevToolsClient::call(std::string_view method,
                                                               const nlohmann::json& params,
                                                               std::string_view session,
                                                               std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<nlohmann::json, std::string>> result;
  };
  // Shared with the callback, because after a timeout the callback stays filed and a late reply
  // still writes into the slot.
  auto slot = std::make_shared<Slot>();
  send(method, params, session, [slot](base::Result<nlohmann::json, std::string> r) {
    std::lock_guard lock(slot->mu);
    slot->result = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_for(lock, timeout, [&] { return slot->result.has_value(); }))
    return base::make_unexpected("the browser did not answer " + std::string(method) + " in time");
  return std::move(*slot->result);
}

void DevToolsClient::read_loop() {
  base::set_thread_name("devtools-pipe");
  FrameReader frames(max_message_);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{from_browser_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      fail("the browser pipe cannot be watched: " + errno_text(errno), true);
      return;
    }
    // Checked before the browser's data, so a stop request wins over unread messages. On 's' the
    // loop leaves silently and close records the failure; on 'w' the owner is told of the write
    // error.
    if (fds[1].revents) {
      char why = 0;
      if (read(wake_[0], &why, 1) == 1 && why == 'w') {
        std::string error;
        {
          std::lock_guard lock(write_mu_);
          error = write_error_;
        }
        fail(std::move(error), true);
      }
      return;
    }
    ssize_t n = read(from_browser_, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      fail("the browser pipe cannot be read: " + errno_text(errno), true);
      return;
    }
    if (n == 0) {
      fail("the browser closed its pipe", true);
      return;
    }
    // One read may end in the middle of a message or hold several, so the frame reader lives
    // across the whole loop.
    auto messages = frames.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!messages) {
      fail(messages.error(), true);
      return;
    }
    for (auto& text : *messages) {
      auto message = parse_devtools_message(text);
      if (!message) {
        fail(message.error(), true);
        return;
      }
      if (auto* reply = std::get_if<DevToolsReply>(&*message)) {
        Reply done;
        {
          std::lock_guard lock(mu_);
          // A reply whose id is not filed, such as one to a command sent without a callback, is
          // dropped.
          if (auto it = pending_.find(reply->id); it != pending_.end()) {
            done = std::move(it->second);
            pending_.erase(it);
          }
        }
        if (done) done(std::move(reply->result));
      } else if (handlers_.event) {
        // Handlers run on this thread, so a slow one holds up every later reply and event.
        handlers_.event(std::get<DevToolsEvent>(std::move(*message)));
      }
    }
  }
}

}  // namespace platform::webview
