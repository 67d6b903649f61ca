/*
 * Answers one browser request on the loopback listener and turns it into the result of the
 * sign-in. serve_callback_connection collects bytes until the head is complete, decide maps the
 * head to a status, a page and an outcome, and write_page sends the page. An outcome other than
 * ignored is handed on only after its page was written in full. No state is kept between
 * connections except the page texts, which are built once.
 */
#include "desktop/signin/oidc/callback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <vector>

namespace desktop_signin {
namespace {

namespace asio = boost::asio;
using namespace std::string_view_literals;

// Ends inside an open h1, so each entry of kPageEnds starts with the heading's text and closes the
// element itself.
constexpr std::string_view kPageStart =
    R"(<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>Marquen</title><meta name="viewport" content="width=device-width"><style>:root{color-scheme:light dark;font-family:system-ui,-apple-system,"PingFang SC","Microsoft YaHei",sans-serif}body{margin:0;min-height:100vh;display:grid;place-items:center;background:#f6f7f9;color:#151619}main{max-width:420px;padding:40px;text-align:center}h1{font-size:20px;font-weight:600;margin:0 0 8px}p{margin:0;color:#5c5f66;line-height:1.6}@media(prefers-color-scheme:dark){body{background:#111214;color:#f2f3f5}p{color:#a1a4ab}}</style></head><body><main><h1>)";

// Indexed by the numeric value of CallbackPage, so the order here must match the enumerators.
constexpr std::string_view kPageEnds[] = {
    // success
    "登录成功</h1><p>现在可以关闭这个页面，回到 Marquen 继续。</p></main></body></html>",
    // declined
    "登录未完成</h1><p>登录已取消。需要时可以在 Marquen 里重新登录。</p></main></body></html>",
    // expired
    "登录链接已失效</h1><p>这个链接不属于当前的登录。请回到 Marquen 重新登录。</p></main></body></html>",
    // other
    "Marquen</h1><p>这里只接收登录结果。</p></main></body></html>",
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `bytes` as text, each maximal invalid UTF-8 subsequence replaced by one
// U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte, narrowed after four lead bytes: E0 and F0 exclude overlong
    // forms, ED excludes the surrogates, F4 excludes values above U+10FFFF. A len left at 0 marks
    // a byte that cannot start a sequence.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    // Consumes just the lead byte, so the byte after it is examined afresh: C3 41 gives U+FFFD and
    // then "A".
    if (len == 0 || j >= n || at(j) < lo || at(j) > hi) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    ++j;
    while (j < i + len && j < n && (at(j) & 0xC0) == 0x80) ++j;
    // A sequence cut short becomes a single U+FFFD for all the bytes it matched: E7 99 41 gives
    // U+FFFD and then "A".
    if (j == i + len) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

// Undoes the escapes first and repairs UTF-8 afterwards, because one character may be spread over
// several escapes, as in "%E7%99%BB". A "%" without two hex digits behind it stays as it is.
std::string form_decode(std::string_view encoded) {
  std::string bytes;
  bytes.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
               hex_value(encoded[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return utf8_lossy(bytes);
}

struct Decision {
  std::string_view status;
  CallbackPage page;
  CallbackOutcome outcome;
};

// The checks run from method to path to state, and "error" and "code" are looked at only once the
// state matches. A request with a wrong state therefore cannot end the sign-in, not even with an
// error.
Decision decide(std::string_view head, std::string_view expected_state) {
  std::string line = utf8_lossy(head.substr(0, head.find('\r')));
  std::string_view rest = line;
  auto blank = rest.find(' ');
  std::string_view method = rest.substr(0, blank);
  // Empty optional and empty target differ: "GET" alone has no target and gets 405, while "GET
  // /callback" with two blanks has an empty one and gets 404.
  std::optional<std::string_view> target;
  if (blank != std::string_view::npos) {
    rest.remove_prefix(blank + 1);
    target = rest.substr(0, rest.find(' '));
  }
  if (method != "GET" || !target) return {"405 Method Not Allowed", CallbackPage::other, {}};

  std::string address = "http://127.0.0.1" + std::string(*target);
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->encoded_path() != "/callback") return {"404 Not Found", CallbackPage::other, {}};

  auto state = query_value(*parsed, "state");
  if (!state || *state != expected_state) return {"400 Bad Request", CallbackPage::expired, {}};
  // The presence of "error" is enough, even with an empty value, and it wins over a "code" in the
  // same query.
  if (query_value(*parsed, "error")) {
    return {"200 OK", CallbackPage::declined, {CallbackOutcome::Kind::declined, {}}};
  }
  if (auto code = query_value(*parsed, "code")) {
    return {"200 OK", CallbackPage::success, {CallbackOutcome::Kind::code, std::move(*code)}};
  }
  return {"400 Bad Request", CallbackPage::expired, {}};
}

}  // namespace

// The texts live in a function-local static, so the returned view stays valid while write_page is
// suspended on it.
std::string_view callback_page(CallbackPage page) {
  static const std::array<std::string, 4> pages = [] {
    std::array<std::string, 4> p;
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = std::string(kPageStart) + std::string(kPageEnds[i]);
    return p;
  }();
  return pages[static_cast<std::size_t>(page)];
}

CallbackDecisionForTesting decide_callback_for_testing(std::string_view head, std::string_view expected_state) {
  Decision d = decide(head, expected_state);
  return {d.status, d.page, std::move(d.outcome)};
}

// Splits at "&" before decoding, so an escaped "%26" stays part of its value. Empty pairs are
// skipped, and a name without "=" yields an empty string rather than nullopt.
std::optional<std::string> query_value(const boost::urls::url_view& url, std::string_view name) {
  if (!url.has_query()) return std::nullopt;
  std::string_view query = url.encoded_query();
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      if (form_decode(key) == name) {
        return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      }
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

base::Task<bool> write_page(boost::beast::tcp_stream& stream, std::string_view status, CallbackPage page) {
  std::string_view body = callback_page(page);
  std::string head = "HTTP/1.1 " + std::string(status) +
                     "\r\n"
                     "Content-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) +
                     "\r\n"
                     "Cache-Control: no-store\r\n"
                     "Referrer-Policy: no-referrer\r\n"
                     "Connection: close\r\n"
                     "\r\n";
  // The buffers only refer to head and body; head lives in the coroutine frame until the write has
  // finished.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
  auto [ec, written] = co_await asio::async_write(stream, buffers, asio::as_tuple(asio::use_awaitable));
  if (ec || written != head.size() + body.size()) co_return false;
  // The page is out; a peer that has already gone only makes the shutdown
  // fail, which changes nothing about what it received.
  boost::system::error_code shut;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, shut);
  co_return true;
}

base::Task<CallbackOutcome> serve_callback_connection(boost::beast::tcp_stream& stream,
                                                      std::string_view expected_state) {
  std::string head;
  std::array<char, kCallbackReadPiece> piece;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return CallbackOutcome::ignored();
    // Checked before appending and counted over everything received, including bytes behind the
    // head: 16384 bytes are accepted, 16385 end the connection without an answer.
    if (head.size() + n > kCallbackHeadLimit) co_return CallbackOutcome::ignored();
    head.append(piece.data(), n);
    // Searches the whole buffer because the four bytes may be split between two reads.
    if (head.find("\r\n\r\n") != std::string::npos) break;
  }
  Decision d = decide(head, expected_state);
  bool delivered = co_await write_page(stream, d.status, d.page);
  if (!delivered) co_return CallbackOutcome::ignored();
  co_return std::move(d.outcome);
}

}  // namespace desktop_signin
