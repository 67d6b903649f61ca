/*
 * Answers one attach request, then runs a real /bin/sh in a pseudo-terminal and relays bytes both
 * ways. Two coroutines share the pseudo-terminal's master descriptor: one turns shell output into
 * messages and finishes with the exit report, the other turns client messages into writes and size
 * changes. serve_terminal races them, and if the client's direction finishes first, it kills and
 * reaps the shell before closing the channel.
 */
#include "testing/agent/terminal_agent.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <vector>

#include "base/race.h"
#include "marquen/norla/terminal/v1/terminal.pb.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
namespace pb = ::marquen::norla::terminal::v1;

namespace {

// A pid of -1 means the fork failed, which serve_terminal checks before it uses master.
struct Shell {
  pid_t pid = -1;
  int master = -1;
};

Shell start_shell() {
  Shell s;
  winsize size{};
  // The same 80 by 24 that serve_terminal announces in its attached reply, so the two must change
  // together.
  size.ws_col = 80;
  size.ws_row = 24;
  s.pid = ::forkpty(&s.master, nullptr, nullptr, &size);
  if (s.pid == 0) {
    // Replaces the whole inherited environment, so the prompt and the command search path don't
    // depend on who runs the test.
    static const char* const env[] = {"TERM=dumb", "PS1=$ ", "PATH=/usr/bin:/bin", nullptr};
    ::execle("/bin/sh", "sh", static_cast<char*>(nullptr), const_cast<char* const*>(env));
    ::_exit(127);
  }
  // Only the parent gets here: the child either becomes sh or exits with 127.
  return s;
}

base::Task<void> shell_to_channel(asio::posix::stream_descriptor& master, transport::ChannelSender channel,
                                  pid_t pid) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await master.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Cancelled when the channel ended first: the shell still runs, and the
    // caller kills it. Waiting for it here would block the runtime's thread.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;  // EIO once the shell and its children are gone
    pb::ServerMessage out;
    // Copies just the n bytes read, so the next read can reuse buf.
    out.set_terminal_output().data = base::Bytes::copy_from(std::span(buf.data(), n));
    if (!co_await transport::send_message(channel, out)) co_return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  pb::ServerMessage out;
  auto& exit = out.set_terminal_exit();
  // WEXITSTATUS means something only after a normal exit: "exit 3" reports code 3, while a shell
  // ended by SIGKILL reports the signal's text and no code.
  if (WIFSIGNALED(status)) {
    exit.set_signal(::strsignal(WTERMSIG(status)));
    exit.core_dumped = WCOREDUMP(status);
  } else {
    exit.set_exit_code(static_cast<std::uint32_t>(WEXITSTATUS(status)));
  }
  (void)co_await transport::send_message(channel, out);
}

base::Task<void> channel_to_shell(transport::ChannelReceiver& channel, asio::posix::stream_descriptor& master) {
  for (;;) {
    auto m = co_await transport::receive_decoded<pb::ClientMessage>(channel);
    if (!m || !*m) co_return;
    if (auto* input = (*m)->input()) {
      // async_write repeats partial writes until all the input is in, so a long paste isn't cut
      // short.
      auto [ec, n] = co_await asio::async_write(master, asio::buffer(input->data.data(), input->data.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    } else if (auto* answer = (*m)->answer()) {
      auto [ec, n] = co_await asio::async_write(master, asio::buffer(answer->data.data(), answer->data.size()),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    } else if (auto* resize = (*m)->resize()) {
      // Setting a changed size makes the kernel send SIGWINCH to the terminal's foreground
      // processes.
      winsize size{};
      size.ws_col = static_cast<unsigned short>(resize->columns);
      size.ws_row = static_cast<unsigned short>(resize->rows);
      size.ws_xpixel = static_cast<unsigned short>(resize->width_px);
      size.ws_ypixel = static_cast<unsigned short>(resize->height_px);
      ::ioctl(master.native_handle(), TIOCSWINSZ, &size);
    }
  }
}

}  // namespace

base::Task<void> serve_terminal(transport::Channel channel) {
  auto attach = co_await transport::receive_decoded<pb::ClientMessage>(channel.receiver());
  if (!attach || !*attach || !(*attach)->attach()) co_return;
  pb::ServerMessage attached;
  auto& a = attached.set_terminal_attached();
  a.offset = (*attach)->attach()->offset;
  // Equal ends make the replay range empty: an attach at 500 is answered with 500 to 500.
  a.replay_end = a.offset;
  a.size = pb::TerminalSize{80, 24, 0, 0};
  if (!co_await transport::send_message(channel.sender(), attached)) co_return;

  // Started only after the attached reply is sent, so that reply precedes any output and a failed
  // attach leaves no process behind.
  Shell shell = start_shell();
  if (shell.pid < 0) co_return;
  auto executor = co_await asio::this_coro::executor;
  // Takes ownership of the descriptor and closes it when this coroutine ends.
  asio::posix::stream_descriptor master(executor, shell.master);
  transport::ChannelReceiver receiver = channel.take_receiver();
  auto ended = co_await base::race(shell_to_channel(master, channel.sender(), shell.pid),
                                   channel_to_shell(receiver, master));
  // Index 1 is channel_to_shell, the second argument of the race, so the argument order matters
  // here. The cancelled reader returned without reaping, which leaves the wait to this branch.
  if (ended.index() == 1) {
    ::kill(shell.pid, SIGKILL);
    ::waitpid(shell.pid, nullptr, 0);
  }
  channel.close(transport::ErrorCode::NoError);
}

}  // namespace norla::testing::agent
