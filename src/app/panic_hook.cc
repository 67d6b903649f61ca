#include "app/panic_hook.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "app/log_writer.h"
#include "app/rolling_file.h"
#include "base/log.h"
#include "base/thread_name.h"

namespace app {

namespace {

constexpr const char* kTarget = "marquen_norla_desktop::diagnostics";
constexpr const char* kMessage = "the desktop panicked";
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 64;

std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous[65];
std::atomic<const LogWriter*> g_writer{nullptr};
std::atomic<bool> g_enabled{false};
// One record per panicking thread: a terminate that aborts raises SIGABRT
// on the same thread, which must not be reported a second time.
thread_local bool t_reported = false;

// A bounded text buffer that only copies bytes, so that a signal handler
// can use it.
struct Text {
  char* data;
  std::size_t cap;
  std::size_t len = 0;
  void put(const char* s, std::size_t n) {
    if (n > cap - len) n = cap - len;
    memcpy(data + len, s, n);
    len += n;
  }
  void put(const char* s) { put(s, strlen(s)); }
  void put(char c) { put(&c, 1); }
  void hex(std::uintptr_t v) {
    char buf[2 + 2 * sizeof v];
    int n = 0;
    do {
      buf[sizeof buf - 1 - n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    put("0x");
    put(buf + sizeof buf - n, static_cast<std::size_t>(n));
  }
  void dec(std::uint64_t v, int width = 1) {
    char buf[24];
    int n = 0;
    do {
      buf[sizeof buf - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v || n < width);
    put(buf + sizeof buf - n, static_cast<std::size_t>(n));
  }
  // As a JSON string body: quotes, backslashes and control characters
  // escaped, bytes that are not UTF-8 left to the reader's replacement.
  void json(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c == '\n') {
        put("\\n");
      } else if (c < 0x20) {
        put("\\u00");
        put("0123456789abcdef"[c >> 4]);
        put("0123456789abcdef"[c & 15]);
      } else if (c >= 0x80) {
        // Only whole, well-formed-looking sequences; anything else is "?".
        std::size_t k = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool ok = k > 0 && i + k <= n && c < 0xF5;
        for (std::size_t j = 1; ok && j < k; ++j) ok = (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80;
        if (ok) {
          put(s + i, k);
          i += k - 1;
        } else {
          put('?');
        }
      } else {
        put(static_cast<char>(c));
      }
    }
  }
  void json(const char* s) { json(s, strlen(s)); }
};

// "  <n>: <symbol>+0x<off> (<module>) [0x<address>]", one frame a line.
void append_backtrace(Text& out, void* const* frames, int count, bool demangle) {
  for (int i = 0; i < count; ++i) {
    if (i) out.put('\n');
    out.put("  ");
    out.dec(static_cast<std::uint64_t>(i));
    out.put(": ");
    Dl_info dl{};
    auto addr = reinterpret_cast<std::uintptr_t>(frames[i]);
    // A return address may lie just past its function when the call was the
    // function's last instruction: look up the byte before it.
    void* lookup = reinterpret_cast<void*>(addr > 0 ? addr - 1 : addr);
    if (dladdr(lookup, &dl) && dl.dli_sname) {
      char* pretty = nullptr;
      if (demangle) {
        int status = 0;
        pretty = abi::__cxa_demangle(dl.dli_sname, nullptr, nullptr, &status);
      }
      out.put(pretty ? pretty : dl.dli_sname);
      std::free(pretty);
      out.put('+');
      out.hex(addr - reinterpret_cast<std::uintptr_t>(dl.dli_saddr));
    } else if (dl.dli_fbase) {
      out.put("?+");
      out.hex(addr - reinterpret_cast<std::uintptr_t>(dl.dli_fbase));
    } else {
      out.put('?');
    }
    if (dl.dli_fname) {
      out.put(" (");
      out.put(dl.dli_fname);
      out.put(')');
    }
    out.put(" [");
    out.hex(addr);
    out.put(']');
  }
}

std::string backtrace_text() {
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  auto buf = std::make_unique<char[]>(32768);
  Text t{buf.get(), 32768};
  // Leave out this function and the terminate handler.
  int skip = n > 2 ? 2 : 0;
  append_backtrace(t, frames + skip, n - skip, true);
  return std::string(t.data, t.len);
}

std::string describe_current_exception() {
  std::exception_ptr e = std::current_exception();
  if (!e) return "std::terminate called without an active exception";
  std::string type = "an unknown type";
  if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* pretty = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
    type = pretty ? pretty : ti->name();
    std::free(pretty);
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return "uncaught exception of type " + type + ": " + ex.what();
  } catch (...) {
  }
  return "uncaught exception of type " + type;
}

[[noreturn]] void on_terminate() {
  if (!t_reported) {
    t_reported = true;
    base::log::error(kTarget, kMessage,
                     {{"info", describe_current_exception()},
                      {"thread", base::thread_name()},
                      {"backtrace", backtrace_text()}});
    base::log::flush();
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
  }
  return "a fatal signal";
}

void append_timestamp(Text& t) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::int64_t secs = ts.tv_sec;
  char date[10];
  std::int64_t day = utc_day(secs);
  format_day(day, date);
  std::int64_t in_day = secs - day * 86400;
  t.put(date, 10);
  t.put('T');
  t.dec(static_cast<std::uint64_t>(in_day / 3600), 2);
  t.put(':');
  t.dec(static_cast<std::uint64_t>(in_day / 60 % 60), 2);
  t.put(':');
  t.dec(static_cast<std::uint64_t>(in_day % 60), 2);
  t.put('.');
  t.dec(static_cast<std::uint64_t>(ts.tv_nsec / 1000), 6);
  t.put('Z');
}

// Writes the record with nothing but stack memory and system calls: the
// signal may have come while this thread held the allocator's or the log
// queue's lock. Records still queued for the writer thread are lost.
void write_signal_record(int sig, const siginfo_t* info) {
  const LogWriter* writer = g_writer.load(std::memory_order_acquire);
  if (!writer || !g_enabled.load(std::memory_order_relaxed)) return;
  int fd = writer->file_descriptor();
  if (fd < 0) return;
  static char storage[65536];  // one crash report at a time; see t_reported
  static std::atomic_flag busy = ATOMIC_FLAG_INIT;
  if (busy.test_and_set()) return;
  Text t{storage, sizeof storage};
  t.put("{\"timestamp\":\"");
  append_timestamp(t);
  t.put("\",\"level\":\"ERROR\",\"fields\":{\"message\":\"");
  t.put(kMessage);
  t.put("\",\"info\":\"fatal signal ");
  t.put(signal_name(sig));
  if (info && info->si_code > 0) {
    t.put(" (code ");
    t.dec(static_cast<std::uint64_t>(info->si_code));
    t.put(") at address ");
    t.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  } else if (info) {
    t.put(" sent by process ");
    t.dec(static_cast<std::uint64_t>(info->si_pid));
  }
  t.put("\",\"thread\":\"");
  const std::string& name = base::thread_name();
  t.json(name.data(), name.size());
  t.put("\",\"backtrace\":\"");
  void* frames[kMaxFrames];
  int n = backtrace(frames, kMaxFrames);
  char bt[32768];
  Text b{bt, sizeof bt};
  int skip = n > 1 ? 1 : 0;  // this function
  append_backtrace(b, frames + skip, n - skip, false);
  t.json(b.data, b.len);
  t.put("\"},\"target\":\"");
  t.put(kTarget);
  t.put("\"}\n");
  const char* p = t.data;
  std::size_t left = t.len;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  busy.clear();
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  int saved_errno = errno;
  if (!t_reported) {
    t_reported = true;
    write_signal_record(sig, info);
  }
  // Hand the signal to what was there before: a fault repeats when this
  // handler returns, a sent signal is raised again.
  sigaction(sig, &g_previous[sig], nullptr);
  if (!info || info->si_code <= 0) raise(sig);
  errno = saved_errno;
}

}  // namespace

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first call loads the unwinder; do it now rather than in a crash.
    void* warm[4];
    backtrace(warm, 4);
    g_previous_terminate = std::set_terminate(on_terminate);
    for (int sig : kSignals) {
      struct sigaction sa{};
      sa.sa_sigaction = on_fatal_signal;
      sa.sa_flags = SA_SIGINFO;
      sigemptyset(&sa.sa_mask);
      sigaction(sig, &sa, &g_previous[sig]);
    }
  });
}

void set_panic_log_writer(const LogWriter* writer, bool enabled) {
  g_enabled.store(enabled, std::memory_order_relaxed);
  g_writer.store(writer, std::memory_order_release);
}

}  // namespace app
