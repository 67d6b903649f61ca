#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.h"

// The browser's debugging protocol over its pipe: commands with numbered
// ids, their replies, events, and flattened sessions named by "sessionId".
// The browser is outside input: every message is bounded and checked, and a
// browser that dies or misbehaves ends the connection with an error value.
namespace platform::webview {

// Large enough for any reply we ask for (a paused request's headers, an
// evaluated value), small enough that a runaway peer cannot exhaust memory.
inline constexpr std::size_t kMaxBrowserMessage = 4 * 1024 * 1024;

struct DevToolsReply {
  std::int64_t id = 0;
  std::string session;
  // The "result" object, or the text of the "error" object.
  base::Result<nlohmann::json, std::string> result;
};

struct DevToolsEvent {
  std::string method;
  std::string session;
  nlohmann::json params;  // always an object
};

using DevToolsMessage = std::variant<DevToolsReply, DevToolsEvent>;

// One message from the browser: a reply {"id", "result"|"error"} or an event
// {"method", "params"}, either with an optional text "sessionId".
base::Result<DevToolsMessage, std::string> parse_devtools_message(std::string_view text);

// One command as written to the pipe, without its terminating NUL.
std::string encode_devtools_command(std::int64_t id, std::string_view method, const nlohmann::json& params,
                                    std::string_view session);

class DevToolsClient {
 public:
  using Reply = std::function<void(base::Result<nlohmann::json, std::string>)>;

  // Both run on the client's reader thread, never concurrently.
  struct Handlers {
    std::function<void(DevToolsEvent)> event;
    // Once, when the connection ends for any reason but our own close.
    std::function<void(std::string error)> closed;
  };

  // Takes ownership of both descriptors: `to_browser` is written, `from_browser`
  // read by a thread of the client's own.
  DevToolsClient(int to_browser, int from_browser, Handlers handlers,
                 std::size_t max_message = kMaxBrowserMessage);
  DevToolsClient(const DevToolsClient&) = delete;
  DevToolsClient& operator=(const DevToolsClient&) = delete;
  // Closes.
  ~DevToolsClient();

  // Stops the reader; pending replies and every later command get the error
  // "the browser connection was closed". Must not run on the reader thread.
  // Handlers may still be running until it returns, none after.
  void close();

  // Any thread. `reply`, when given, runs on the reader thread with the
  // result, or at once on the caller's thread when the connection has ended.
  void send(std::string_view method, const nlohmann::json& params, std::string_view session = {},
            Reply reply = {});

  // Any thread except the reader's: waits up to `timeout` for the reply.
  base::Result<nlohmann::json, std::string> call(std::string_view method, const nlohmann::json& params,
                                                 std::string_view session,
                                                 std::chrono::milliseconds timeout);

  bool alive() const { return !failed_.load(); }
  // The reason the connection ended, empty while it is alive.
  std::string failure() const;

 private:
  void read_loop();
  void fail(std::string error, bool notify);
  base::Result<void, std::string> write_all(std::string_view bytes);

  int to_browser_;
  int from_browser_;
  int wake_[2] = {-1, -1};
  Handlers handlers_;
  std::size_t max_message_;

  mutable std::mutex mu_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, Reply> pending_;
  std::string failure_;
  std::atomic<bool> failed_{false};

  std::mutex write_mu_;
  std::string write_error_;
  std::thread reader_;
};

}  // namespace platform::webview
