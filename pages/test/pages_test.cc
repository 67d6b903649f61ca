// The pages as the program carries them: served from the embedded documents
// on loopback and driven in headless Chromium by pages/test/pages_test.mjs.

#include "pages/documents.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; run_page hands it on so that node inherits the
// test's environment.
extern char** environ;

namespace {

// Copies by explicit length, so a zero byte inside a document does not cut it short.
std::string text_of(const pages::Document& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
}

// Answers GET requests with the embedded documents, one connection at a time.
class DocumentServer {
 public:
  // The port in `addr` is left at zero, which lets the kernel choose a free one; getsockname then
  // reads it back for base(). On failure the constructor records a test failure and returns
  // without a thread, a state the destructor copes with.
  DocumentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, as serve() still polls it. The stop flag is
  // noticed within one poll timeout, about 100 ms, or after the answer in progress.
  ~DocumentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout is what lets the loop look at stop_ again when no client connects.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }
  static void answer(int c) {
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the headers, which may arrive in several pieces. The
    // size limit stops a request that never ends, and a client that closes early gets no answer.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    // For "GET /panel.html HTTP/1.1" the next space is at index 15, so 10 characters from index 5
    // give "panel.html". Any other method leaves the path empty, which names no document and so
    // ends as a 404. A query string is not stripped.
    if (request.starts_with("GET /")) path = request.substr(5, request.find(' ', 5) - 5);
    auto doc = pages::document(path);
    std::string head;
    std::string body;
    if (doc) {
      body = text_of(*doc);
      head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(doc->mime) + "\r\n";
    } else {
      body = "not found";
      head = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n";
    }
    // Content-Length counts the bytes of the body, and the connection closes after a single
    // answer, which matches serve() closing the socket.
    head += "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::string out = head + body;
    // write() may take only part of the data, so the loop goes on from the first unsent byte.
    for (std::size_t at = 0; at < out.size();) {
      ssize_t n = write(c, out.data() + at, out.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the browser script for one page; its output explains a failure.
void run_page(const std::string& page) {
  // Lives until the function returns, so the pages stay reachable for the whole run of the script.
  DocumentServer server;
  std::filesystem::create_directories(NORLA_PAGES_OUTPUT);
  std::string script = std::string(NORLA_PAGES_DIR) + "/test/pages_test.mjs";
  std::string base = server.base();
  std::string output = NORLA_PAGES_OUTPUT;
  // argv needs writable char pointers, so each argument is a named string that outlives the spawn;
  // `page` is const and has to be copied.
  std::string page_arg = page;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error share one pipe, so the script's messages keep their order
  // in the captured text.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv = {const_cast<char*>("node"), script.data(), base.data(), page_arg.data(), output.data(),
                             nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end before it reads. Otherwise the pipe would never
  // report end of file and the loop below would hang after node exits.
  close(out[1]);
  ASSERT_EQ(rc, 0) << "cannot start node";
  std::string text;
  char buf[4096];
  // Reads to end of file before waiting for the process. Waiting first could deadlock, with node
  // blocked on a full pipe.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A script killed by a signal has no exit code and counts as failed.
  bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(passed) << text;
  if (passed) std::cout << text;
}

TEST(PageDocuments, LookupByName) {
  auto panel = pages::document("panel.html");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->mime, "text/html; charset=utf-8");
  EXPECT_EQ(pages::document("shared.js")->mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(pages::document("style.css")->mime, "text/css; charset=utf-8");
  // Names match exactly: a leading slash, a missing extension, another case or a trailing space
  // each make the lookup fail.
  for (const char* missing : {"", "/panel.html", "panel", "../panel.html", "PANEL.HTML", "panel.html "}) {
    EXPECT_FALSE(pages::document(missing)) << missing;
  }
  auto names = pages::document_names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (auto name : names) EXPECT_TRUE(pages::document(name)) << name;
}

TEST(PageDocuments, EveryPageLoadsOnlyEmbeddedFilesUnderItsOwnPolicy) {
  // Captures the value of double-quoted src and href attributes; single-quoted or unquoted ones
  // are not seen.
  const std::regex reference(R"re((?:src|href)="([^"]+)")re");
  for (const char* name : {"panel.html", "island.html", "terminal.html"}) {
    std::string html = text_of(*pages::document(name));
    // The semicolon is part of the search, so 'self' has to be the only source that the script-src
    // directive lists.
    EXPECT_NE(html.find("script-src 'self';"), std::string::npos) << name;
    EXPECT_NE(html.find("default-src 'none'"), std::string::npos) << name;
    EXPECT_EQ(html.find("<script>"), std::string::npos) << name << " has an inline script";
    int references = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it, ++references) {
      // The reference itself has to be a document name, so a remote URL fails here, and so does
      // "/shared.js" with its slash.
      EXPECT_TRUE(pages::document((*it)[1].str())) << name << " refers to " << (*it)[1].str();
    }
    // Keeps the loop above from passing on nothing, for instance when the markup changes and the
    // pattern stops matching.
    EXPECT_GE(references, 3) << name;
  }
}

TEST(Pages, Panel) { run_page("panel"); }
TEST(Pages, Island) { run_page("island"); }
TEST(Pages, Terminal) { run_page("terminal"); }

}  // namespace
