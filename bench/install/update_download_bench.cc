// Downloading a 100 MiB installer as the update does (streamed to its file
// as it arrives, then flushed) against the whole answer held in memory and
// then written and flushed, over HTTPS from one loopback server. Each case
// reports the peak of heap bytes it held: the stream's stays at its window,
// the whole answer's grows with the installer.
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/runtime.h"
#include "base/version.h"
#include "bench/common/bench_size.h"
#include "bench/common/heap_peak.h"
#include "bench/common/ratio_main.h"
#include "http/connector.h"
#include "marquen/install/download.h"
#include "testing/tls/test_certificates.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Answers every connection with the installer, from one buffer, then closes.
class InstallerServer {
 public:
  // Keeps a reference to body, which must outlive the server. The thread starts last, once the
  // certificate is loaded and the socket is listening. Port 0 lets the kernel pick a free port,
  // which port() then reports.
  InstallerServer(const norla_testing::IssuedCertificate& cert, const std::string& body)
      : answer_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n"),
        body_(body) {
    tls_.use_certificate_chain(asio::buffer(cert.cert_pem));
    tls_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      while (serve_one()) {
      }
    });
  }
  // Shutting down the listening socket makes the blocked accept fail, so serve_one returns false
  // and the thread ends. Without it the join would wait forever.
  ~InstallerServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Serves one connection at a time with blocking calls. Only a failed accept returns false and
  // stops the loop; a failed handshake, read or write just ends that connection.
  bool serve_one() {
    boost::system::error_code ec;
    asio::ip::tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return false;
    asio::ssl::stream<asio::ip::tcp::socket&> tls(socket, tls_);
    tls.handshake(asio::ssl::stream_base::server, ec);
    asio::streambuf request;
    // Reads up to the blank line that ends the request headers. The request itself is not looked
    // at: any path gets the installer.
    if (!ec) asio::read_until(tls, request, "\r\n\r\n", ec);
    // Header and body go out as two buffers in one write, which avoids building a joined string as
    // large as the installer.
    if (!ec) asio::write(tls, std::array<asio::const_buffer, 2>{asio::buffer(answer_), asio::buffer(body_)}, ec);
    if (!ec) tls.shutdown(ec);
    return true;
  }

  std::string answer_;
  const std::string& body_;
  // Declared before the acceptor, whose initialiser takes it.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

struct Setup {
  Setup()
      : body(make_body()), server(ca.issue_server({"releases.test"}), body),
        runtime(base::Runtime::Options{.workers = 2}) {
    http::AddressTable addresses;
    addresses.emplace("releases.test", asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto built = http::build_http_client(runtime.executor(), {base::Bytes::copy_from(ca.cert_pem())},
                                         std::move(addresses), base::kUserAgent);
    if (!built) throw std::runtime_error(built.error().text());
    client = built->http;
    // Built after the server, since the URL needs its port. The size is the same body.size() the
    // server sends as Content-Length.
    offer = {"0.1.5", "https://releases.test:" + std::to_string(server.port()) + "/setup.exe", std::string(64, 'a'),
             "stable", body.size(), 6};
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/update-download-bench-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Setup() {
    client.reset();
    fs::remove_all(dir);
  }
  static std::string make_body() {
    std::string b(bench::bench_size(100u << 20, 4u << 20), '\0');
    // Fills the body with varied but repeatable bytes, keeping the low 8 bits of the shifted
    // product. For i = 1, 2654435761 >> 13 is 324027, whose low byte is 187; i = 2 gives 119.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 2654435761u) >> 13);
    return b;
  }

  norla_testing::TestAuthority ca;
  // Must stay above server, which refers to it: members are destroyed in reverse, so the server's
  // thread is joined before the body goes.
  std::string body;
  InstallerServer server;
  base::Runtime runtime;
  std::shared_ptr<http::HttpClient> client;  // released before the runtime
  marquen::release::UpdateOffer offer;
  fs::path dir;
};

Setup& setup() {
  static Setup s;
  return s;
}

// The progress callback does nothing, so the case measures the download alone. The Setup reference
// stays valid because setup() keeps it in a static.
base::Task<base::Result<void, std::string>> streamed(Setup& s, fs::path file) {
  co_return co_await marquen::install::download_installer(*s.client, s.offer, file, {},
                                                          [](marquen::install::UpdateProgress) {});
}

// The answer stays alive until the function returns, so the whole installer is on the heap while
// it is being written.
base::Task<base::Result<void, std::string>> whole(Setup& s, fs::path file) {
  http::Request request;
  request.url = s.offer.url;
  request.body_limit = s.body.size();
  request.timeout = std::chrono::minutes(5);
  auto answer = co_await s.client->send(std::move(request));
  if (!answer) co_return base::make_unexpected(answer.error().text());
  // O_EXCL fails if the file already exists, so download() has to remove it after each iteration.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) co_return base::make_unexpected(std::string("cannot create the file"));
  auto bytes = answer->body.span();
  // write may take fewer bytes than asked, so the span moves on by what was taken: 60 of 100 MiB
  // leaves 40 for the next call. An error or a zero leaves the span non-empty, which is how
  // failure is seen below.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  // fsync runs only if every byte was written, and its cost is part of the measured time. The
  // result is kept so the descriptor is closed on both outcomes.
  const bool ok = bytes.empty() && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) co_return base::make_unexpected(std::string("cannot write the file"));
  co_return base::Result<void, std::string>();
}

template <base::Task<base::Result<void, std::string>> (*Run)(Setup&, fs::path)>
void download(benchmark::State& state) {
  Setup& s = setup();
  std::int64_t peak = 0;
  const fs::path file = s.dir / "setup.exe";
  for (auto _ : state) {
    // A new gauge for each iteration, read right after the download; the counter reports the
    // highest iteration, not a mean.
    const bench::HeapPeak heap;
    auto done = s.runtime.block_on(Run(s, file));
    peak = std::max(peak, heap.bytes());
    // The outer result is empty if the task did not complete; the inner one carries the download's
    // own error text.
    if (!done || !*done) {
      state.SkipWithError(done ? done->error().c_str() : "stopped");
      return;
    }
    // Removing the file is kept out of the measurement.
    state.PauseTiming();
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.body.size()));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_StreamedToFile(benchmark::State& state) { download<streamed>(state); }
void BM_WholeAnswerThenFile(benchmark::State& state) { download<whole>(state); }

// Wall time, because the work is spread over the runtime's workers and the calling thread's CPU
// time would miss it.
BENCHMARK(BM_StreamedToFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeAnswerThenFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_StreamedToFile", "BM_WholeAnswerThenFile");
NORLA_BENCH_MAIN();
