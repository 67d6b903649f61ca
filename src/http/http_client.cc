#include "http/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/oneshot.h"
#include "base/race.h"
#include "http/openssl_error.h"

namespace http {

namespace asio = boost::asio;
using base::error_code;

const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (equals_ignoring_ascii_case(n, name)) return &v;
  }
  return nullptr;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

namespace {

using detail::openssl_error_text;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// RFC 9110 token characters: method and header names are tokens.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

// A field value may hold visible characters, blanks, tabs and bytes above
// 0x7F; a line break or another control character would let a value end the
// header block early and smuggle in fields of its own.
bool is_field_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Adds the extra trust anchors to the store of a connection's TLS context,
// after libcurl has loaded the system's roots into it: the two sets merge.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* userp) {
  const auto* roots = static_cast<const std::vector<X509Ptr>*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& cert : *roots) {
    // A certificate already in the store (a cached store shared by earlier
    // connections) is not a failure.
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
  }
  return CURLE_OK;
}

std::string connect_to_entry(const HostOverride& o) {
  std::string host;
  for (char c : o.host) host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  std::string address = o.address.to_string();
  if (o.address.is_v6()) address = "[" + address + "]";
  // "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; an empty port matches every
  // port, and an empty target port keeps the request's.
  std::string entry = host + "::" + address + ":";
  if (o.port != 0) entry += std::to_string(o.port);
  return entry;
}

}  // namespace

struct HttpClient::Socket {
  Socket(const asio::strand<base::Executor>& strand, curl_socket_t s) : descriptor(strand, s), fd(s) {}

  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

struct HttpClient::Transfer {
  // libcurl's callbacks; `user` is the transfer.
  static size_t on_header_line(char* data, size_t size, size_t count, void* user);
  static size_t on_body_chunk(char* data, size_t size, size_t count, void* user);
  static int on_connection_ready(void* user, char*, char*, int, int);

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  // The head of the final answer, once its header block has ended.
  void publish_head();
  // Called with `mu` held; the reader is woken once it is released.
  std::optional<base::ReplySender<base::Unit>> take_waiter() { return std::exchange(waiter, std::nullopt); }
  static void wake(std::optional<base::ReplySender<base::Unit>> w) {
    if (w) w->send(base::Unit{});
  }

  // Touched on the client's strand only.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<base::Bytes> request_body;
  std::size_t limit = kDefaultBodyLimit;
  std::size_t received = 0;  // body bytes taken from libcurl
  char errbuf[CURL_ERROR_SIZE] = {};
  Headers headers;
  bool head_done = false;   // the final answer's header block has ended
  bool over_limit = false;  // the body grew past `limit`
  bool attached = false;    // in the multi handle
  bool finished = false;
  std::optional<base::ReplySender<base::Unit>> connected;

  // Shared between the strand, which fills it, and the reader.
  std::mutex mu;
  std::optional<ResponseHead> head;
  base::BytesMut pending;  // arrived, not yet read
  bool paused = false;     // libcurl holds a chunk until `pending` is read
  bool ended = false;
  std::optional<HttpError> failure;
  std::optional<base::ReplySender<base::Unit>> waiter;
};

void HttpClient::Transfer::publish_head() {
  ResponseHead h;
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  long version = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  h.status = static_cast<std::uint16_t>(code);
  h.version = version == CURL_HTTP_VERSION_2_0  ? Version::http2
              : version == CURL_HTTP_VERSION_1_0 ? Version::http1_0
                                                 : Version::http1_1;
  if (url) h.url = url;
  h.headers = std::move(headers);
  std::optional<base::ReplySender<base::Unit>> w;
  {
    std::lock_guard lock(mu);
    head = std::move(h);
    w = take_waiter();
  }
  wake(std::move(w));
}

size_t HttpClient::Transfer::on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (t->head_done) return len;  // trailers after the body are not kept
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's fields do not carry over.
    t->headers = Headers();
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->head_done = true;
      t->publish_head();
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t HttpClient::Transfer::on_body_chunk(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  if (!t->head_done) {
    t->head_done = true;
    t->publish_head();
  }
  // `received <= limit` always holds, so the test cannot overflow.
  if (len > t->limit - t->received) {
    t->over_limit = true;
    return 0;  // stops the transfer; the chunk is not kept
  }
  std::optional<base::ReplySender<base::Unit>> w;
  {
    std::lock_guard lock(t->mu);
    if (t->pending.size() >= ResponseStream::kStreamWindow) {
      // libcurl keeps the chunk and hands it over again on `resume`.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->pending.append(std::span(reinterpret_cast<const std::uint8_t*>(data), len));
    w = t->take_waiter();
  }
  t->received += len;
  wake(std::move(w));
  return len;
}

int HttpClient::Transfer::on_connection_ready(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (t->connected) {
    t->connected->send(base::Unit{});
    t->connected.reset();
  }
  return CURL_PREREQFUNC_OK;
}

struct HttpClient::Private {
  explicit Private(base::Executor ex) : strand(asio::make_strand(std::move(ex))), timer(strand) {}

  ~Private() {
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
    for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
    transfers.clear();
    // libcurl closes its sockets itself; the descriptors only watched them.
    for (auto& [fd, s] : sockets) {
      s->closed = true;
      error_code ec;
      s->descriptor.cancel(ec);
      s->descriptor.release();
    }
    sockets.clear();
    curl_multi_cleanup(multi);
  }

  asio::strand<base::Executor> strand;
  asio::steady_timer timer;  // libcurl's own housekeeping timer
  std::uint64_t timer_generation = 0;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
  std::atomic<std::size_t> active{0};
  std::vector<X509Ptr> roots;
  curl_slist* connect_to = nullptr;
};

HttpClient::HttpClient(base::Executor executor, ClientOptions options)
    : options_(std::move(options)), p_(std::make_unique<Private>(std::move(executor))) {}

HttpClient::~HttpClient() {
  auto* connect_to = p_->connect_to;
  p_.reset();
  curl_slist_free_all(connect_to);
}

base::Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(base::Executor executor,
                                                                          ClientOptions options) {
  init_curl_once();
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(executor), std::move(options)));
  auto& p = *client->p_;

  for (const auto& der : client->options_.extra_roots_der) {
    const unsigned char* in = der.data();
    X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    if (!cert || in != der.data() + der.size()) {
      return base::make_unexpected("a certificate cannot be read: " + openssl_error_text());
    }
    p.roots.push_back(std::move(cert));
  }
  for (const auto& o : client->options_.overrides) {
    if (o.host.empty() || o.host.find(':') != std::string::npos) {
      return base::make_unexpected("a host override names no usable host: \"" + o.host + "\"");
    }
    curl_slist* next = curl_slist_append(p.connect_to, connect_to_entry(o).c_str());
    if (!next) return base::make_unexpected(std::string("out of memory"));
    p.connect_to = next;
  }

  p.multi = curl_multi_init();
  if (!p.multi) return base::make_unexpected(std::string("the transfer engine cannot be created"));
  curl_multi_setopt(p.multi, CURLMOPT_SOCKETFUNCTION, &HttpClient::on_socket);
  curl_multi_setopt(p.multi, CURLMOPT_SOCKETDATA, client.get());
  curl_multi_setopt(p.multi, CURLMOPT_TIMERFUNCTION, &HttpClient::on_timer);
  curl_multi_setopt(p.multi, CURLMOPT_TIMERDATA, client.get());
  curl_multi_setopt(p.multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  return client;
}

std::size_t HttpClient::active_transfers_for_testing() const { return p_->active.load(); }

base::Result<std::shared_ptr<HttpClient::Transfer>, HttpError> HttpClient::prepare(Request&& request) {
  auto invalid = [](std::string text) {
    return base::make_unexpected(HttpError{HttpError::Kind::invalid_request, std::move(text)});
  };
  if (!is_token(request.method)) return invalid("invalid HTTP method \"" + request.method + "\"");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return invalid("invalid header name \"" + name + "\"");
    if (!is_field_value(value)) return invalid("invalid value of the header \"" + name + "\"");
  }
  if (request.url.find('\0') != std::string::npos) return invalid("invalid URL");

  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (!t->easy) return base::make_unexpected(HttpError{HttpError::Kind::transport, "out of memory"});
  CURL* e = t->easy;
  t->limit = request.body_limit;

  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  // Wait for a connection being set up to learn whether it multiplexes
  // instead of opening one more per concurrent request.
  curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!p_->roots.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &p_->roots);
  }
  if (p_->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, p_->connect_to);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body_chunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::on_connection_ready);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());

  bool post = request.method == "POST";
  if (request.body || post) {
    t->request_body = request.body ? std::move(*request.body) : base::Bytes();
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body->size()));
    // libcurl reads from this pointer while it sends; the transfer keeps the
    // bytes alive. An empty body still needs a pointer that is not null.
    static const char kEmpty[1] = {};
    curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                     t->request_body->empty() ? kEmpty
                                              : reinterpret_cast<const char*>(t->request_body->data()));
    if (!post) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (!next) return false;
    t->header_list = next;
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    // "Name:" would remove a header; "Name;" is how libcurl sends an empty one.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return base::make_unexpected(HttpError{HttpError::Kind::transport, "out of memory"});
    }
  }
  // Leave out the fields libcurl adds of its own accord: the caller decides
  // what the request carries.
  if (!request.headers.contains("accept")) append("Accept:");
  if (!request.headers.contains("expect")) append("Expect:");
  if (t->request_body && !request.headers.contains("content-type")) append("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

// Keeps the transfer on the engine while it lives; abandons it after.
struct ResponseStream::Handle {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<HttpClient::Transfer> t;

  ~Handle() {
    if (!client) return;
    auto& strand = client->p_->strand;
    asio::post(strand, [c = std::move(client), t = std::move(t)] { c->abandon(t); });
  }

  // Waits until `ready` holds of the shared part of the transfer (tested
  // with its lock held). Nothing is taken here, so a wait given up loses
  // nothing.
  template <typename Ready>
  base::Task<void> until(Ready ready) {
    for (;;) {
      std::optional<base::ReplyReceiver<base::Unit>> wait;
      {
        std::lock_guard lock(t->mu);
        if (ready(*t)) co_return;
        auto [tx, rx] = base::reply_channel<base::Unit>();
        t->waiter.emplace(std::move(tx));
        wait.emplace(std::move(rx));
      }
      co_await wait->recv();
    }
  }
};

ResponseStream::ResponseStream(std::unique_ptr<Handle> handle, ResponseHead head, base::Clock::time_point deadline)
    : handle_(std::move(handle)), head_(std::move(head)), deadline_(deadline) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

base::Task<base::Result<std::optional<base::Bytes>, HttpError>> ResponseStream::next() {
  Handle& h = *handle_;
  auto ready = co_await base::deadline(
      deadline_, h.until([](HttpClient::Transfer& t) { return !t.pending.empty() || t.ended; }));
  if (!ready) co_return base::make_unexpected(HttpError{HttpError::Kind::timeout, "the request timed out"});
  // A caller that gave up meanwhile (a time limit of its own) leaves the
  // bytes to its next call. From here on nothing suspends, so the bytes
  // taken reach the caller.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  std::optional<base::Bytes> piece;
  bool resume = false;
  {
    std::lock_guard lock(h.t->mu);
    if (!h.t->pending.empty()) {
      resume = h.t->paused;
      piece = std::exchange(h.t->pending, base::BytesMut()).freeze();
    } else if (h.t->failure) {
      co_return base::make_unexpected(*h.t->failure);
    }
  }
  if (resume) asio::post(h.client->p_->strand, [c = h.client, t = h.t] { c->resume(t); });
  co_return piece;
}

base::Task<base::Result<Response, HttpError>> HttpClient::send(Request request) {
  auto stream = co_await open(std::move(request));
  if (!stream) co_return base::make_unexpected(std::move(stream.error()));
  // A body that arrives in one piece is kept as it is, without a copy.
  std::optional<base::Bytes> first;
  base::BytesMut rest;
  for (;;) {
    auto piece = co_await stream->next();
    if (!piece) co_return base::make_unexpected(std::move(piece.error()));
    if (!*piece) break;
    if (!first) {
      first = std::move(**piece);
      continue;
    }
    if (rest.size() == 0) rest.append(first->span());
    rest.append((*piece)->span());
  }
  ResponseHead head = std::move(stream->head_);
  Response r;
  r.status = head.status;
  r.headers = std::move(head.headers);
  r.version = head.version;
  r.body = rest.size() ? std::move(rest).freeze() : first ? std::move(*first) : base::Bytes();
  co_return r;
}

base::Task<base::Result<ResponseStream, HttpError>> HttpClient::open(Request request) {
  const auto limit = request.timeout.value_or(options_.request_timeout);
  const auto deadline = limit == kNoTimeLimit ? base::Clock::time_point::max()
                                              : base::clock_of(co_await asio::this_coro::executor).now() + limit;
  auto prepared = prepare(std::move(request));
  if (!prepared) co_return base::make_unexpected(std::move(prepared.error()));
  auto out = co_await base::deadline(deadline, run(std::move(*prepared), deadline));
  if (!out) co_return base::make_unexpected(HttpError{HttpError::Kind::timeout, "the request timed out"});
  co_return std::move(*out);
}

base::Task<base::Result<ResponseStream, HttpError>> HttpClient::run(std::shared_ptr<Transfer> transfer,
                                                                    base::Clock::time_point deadline) {
  using Out = base::Result<ResponseStream, HttpError>;
  auto self = shared_from_this();
  auto [up_tx, up_rx] = base::reply_channel<base::Unit>();
  transfer->connected.emplace(std::move(up_tx));

  // However this ends (a stream that is dropped, a time limit, a stopped
  // task), the transfer is taken off the engine; for a finished one that
  // does nothing.
  std::unique_ptr<ResponseStream::Handle> handle(new ResponseStream::Handle{self, transfer});

  asio::post(p_->strand, [self, transfer] { self->start(transfer); });

  // The connection set-up limit runs on the caller's clock; it ends when the
  // transfer has a connection (new or reused), or when it failed before.
  auto up = co_await base::race(up_rx.recv(), base::sleep(options_.connect_timeout));
  if (up.index() == 1) {
    co_return base::make_unexpected(HttpError{HttpError::Kind::connect_timeout, "the connection timed out"});
  }
  co_await handle->until([](Transfer& t) { return t.head || t.ended; });
  std::optional<ResponseHead> head;
  {
    std::lock_guard lock(transfer->mu);
    if (!transfer->head) {
      co_return Out(base::make_unexpected(
          transfer->failure.value_or(HttpError{HttpError::Kind::transport, "the answer has no head"})));
    }
    head = std::move(transfer->head);
  }
  co_return ResponseStream(std::move(handle), std::move(*head), deadline);
}

void HttpClient::start(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;
  CURLMcode rc = curl_multi_add_handle(p_->multi, t->easy);
  if (rc != CURLM_OK) {
    t->finished = true;
    t->connected.reset();
    std::optional<base::ReplySender<base::Unit>> w;
    {
      std::lock_guard lock(t->mu);
      t->ended = true;
      t->failure = HttpError{HttpError::Kind::transport, curl_multi_strerror(rc)};
      w = t->take_waiter();
    }
    Transfer::wake(std::move(w));
    return;
  }
  t->attached = true;
  p_->transfers.emplace(t->easy, t);
  ++p_->active;
}

void HttpClient::abandon(const std::shared_ptr<Transfer>& t) {
  t->finished = true;
  if (!t->attached) return;
  t->attached = false;
  p_->transfers.erase(t->easy);
  --p_->active;
  curl_multi_remove_handle(p_->multi, t->easy);
}

void HttpClient::drain_completions() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(p_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    auto it = p_->transfers.find(easy);
    if (it == p_->transfers.end()) continue;
    auto t = std::move(it->second);
    p_->transfers.erase(it);
    --p_->active;
    t->attached = false;
    curl_multi_remove_handle(p_->multi, easy);
    finish(t, code);
  }
}

void HttpClient::resume(const std::shared_ptr<Transfer>& t) {
  if (!t->attached) return;
  {
    std::lock_guard lock(t->mu);
    if (!t->paused) return;
    t->paused = false;
  }
  // This may hand over the held chunk at once, which takes the lock again.
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
  drain_completions();
}

void HttpClient::finish(const std::shared_ptr<Transfer>& t, int result) {
  auto code = static_cast<CURLcode>(result);
  t->finished = true;
  t->connected.reset();
  std::optional<HttpError> failure;
  if (t->over_limit) {
    failure = HttpError{HttpError::Kind::body_limit,
                        "the response body exceeded " + std::to_string(t->limit) + " bytes"};
  } else if (code != CURLE_OK) {
    HttpError::Kind kind = HttpError::Kind::transport;
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      kind = HttpError::Kind::invalid_request;
    } else if (code == CURLE_PARTIAL_FILE) {
      kind = HttpError::Kind::truncated;
    } else if (t->head_done) {
      kind = HttpError::Kind::body;
    }
    std::string message = t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(code));
    failure = HttpError{kind, std::move(message)};
  } else if (!t->head_done) {
    t->head_done = true;
    t->publish_head();
  }
  std::optional<base::ReplySender<base::Unit>> w;
  {
    std::lock_guard lock(t->mu);
    t->ended = true;
    t->failure = std::move(failure);
    w = t->take_waiter();
  }
  Transfer::wake(std::move(w));
}

int HttpClient::on_socket(void*, int fd, int what, void* clientp, void*) {
  auto* self = static_cast<HttpClient*>(clientp);
  auto& p = *self->p_;
  auto it = p.sockets.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != p.sockets.end()) {
      auto s = std::move(it->second);
      p.sockets.erase(it);
      s->closed = true;
      error_code ec;
      s->descriptor.cancel(ec);
      s->descriptor.release();  // libcurl owns the socket and closes it
    }
    return 0;
  }
  std::shared_ptr<Socket> s;
  if (it == p.sockets.end()) {
    try {
      s = std::make_shared<Socket>(p.strand, fd);
    } catch (const std::exception&) {
      return -1;
    }
    p.sockets.emplace(fd, s);
  } else {
    s = it->second;
  }
  s->want = what;
  self->watch(s);
  return 0;
}

void HttpClient::watch(const std::shared_ptr<Socket>& s) {
  std::weak_ptr<HttpClient> weak = weak_from_this();
  auto wait = [&](asio::posix::stream_descriptor::wait_type type, bool Socket::*pending, int flag) {
    (*s).*pending = true;
    s->descriptor.async_wait(type, [weak, s, pending, flag](error_code ec) {
      (*s).*pending = false;
      if (s->closed || ec == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->socket_ready(s, ec ? CURL_CSELECT_ERR : flag);
    });
  };
  if ((s->want & CURL_POLL_IN) && !s->reading) {
    wait(asio::posix::stream_descriptor::wait_read, &Socket::reading, CURL_CSELECT_IN);
  }
  if ((s->want & CURL_POLL_OUT) && !s->writing) {
    wait(asio::posix::stream_descriptor::wait_write, &Socket::writing, CURL_CSELECT_OUT);
  }
}

void HttpClient::socket_ready(const std::shared_ptr<Socket>& s, int flags) {
  int running = 0;
  curl_multi_socket_action(p_->multi, s->fd, flags, &running);
  drain_completions();
  if (!s->closed) watch(s);
}

int HttpClient::on_timer(void*, long timeout_ms, void* clientp) {
  auto* self = static_cast<HttpClient*>(clientp);
  auto& p = *self->p_;
  std::uint64_t generation = ++p.timer_generation;
  if (timeout_ms < 0) {
    p.timer.cancel();
    return 0;
  }
  // libcurl's own timers (its retries, its internal time-outs) run in real
  // time; the connection set-up limit of a request runs on the caller's clock.
  p.timer.expires_after(std::chrono::milliseconds(timeout_ms));
  std::weak_ptr<HttpClient> weak = self->weak_from_this();
  p.timer.async_wait([weak, generation](error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->timer_fired(generation);
  });
  return 0;
}

void HttpClient::timer_fired(std::uint64_t generation) {
  if (generation != p_->timer_generation) return;
  int running = 0;
  curl_multi_socket_action(p_->multi, CURL_SOCKET_TIMEOUT, 0, &running);
  drain_completions();
}

}  // namespace http
