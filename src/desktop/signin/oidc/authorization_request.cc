/*
 * Prepares a browser sign-in by authorization code with PKCE: the random secrets, the loopback
 * redirect address and the address to open. draw_sign_in_secrets draws the verifier and the state
 * and derives the challenge; authorization_address takes the challenge and state, while the
 * verifier is no part of the address. Both rest on the two encoders here, and failures of the
 * random source or the address parser come back as text.
 */
#include "desktop/signin/oidc/authorization_request.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace desktop_signin {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Spelled out as ASCII ranges, so the locale has no say. A tilde is not in the set and becomes
// %7E.
bool stays_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string form_urlencode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // A plain char may be negative, which would make the shift below index outside kHex. A slash,
    // 0x2F, is split into 2 and F and gives "%2F".
    auto c = static_cast<unsigned char>(ch);
    if (stays_unencoded(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

// Keeps the order of the pairs and repeated keys; an empty value still gets its equals sign.
std::string form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_urlencode(key);
    out.push_back('=');
    out += form_urlencode(value);
  }
  return out;
}

std::string base64url_unpadded(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact length, 4/3 of the input rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kBase64Url[(v >> 18) & 63]);
    out.push_back(kBase64Url[(v >> 12) & 63]);
    out.push_back(kBase64Url[(v >> 6) & 63]);
    out.push_back(kBase64Url[v & 63]);
  }
  // One leftover byte becomes two characters and two become three, with the missing low bits as
  // zeros and no padding.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out.push_back(kBase64Url[(v >> 18) & 63]);
    out.push_back(kBase64Url[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kBase64Url[(v >> 6) & 63]);
  }
  return out;
}

base::Result<std::string, std::string> random_base64url(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    unsigned long code = ERR_get_error();
    // Stands when OpenSSL has queued no error code to describe.
    char text[256] = "the secure random source failed";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    return base::make_unexpected(std::string(text));
  }
  return base64url_unpadded(buf);
}

// Hashes the verifier's characters as they are sent, not the random bytes behind them.
std::string code_challenge_s256(std::string_view verifier) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_unpadded(digest);
}

// 32 random bytes give a verifier of 43 characters, the shortest PKCE allows, and 24 give a state
// of 32.
base::Result<SignInSecrets, std::string> draw_sign_in_secrets() {
  auto verifier = random_base64url(32);
  if (!verifier) return base::make_unexpected(verifier.error());
  std::string challenge = code_challenge_s256(*verifier);
  auto state = random_base64url(24);
  if (!state) return base::make_unexpected(state.error());
  return SignInSecrets{std::move(*verifier), std::move(challenge), std::move(*state)};
}

std::string loopback_redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

base::Result<std::string, std::string> authorization_address(std::string_view issuer, std::string_view client_id,
                                                             std::string_view redirect_uri, std::string_view state,
                                                             std::string_view code_challenge) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  std::string base = std::string(issuer) + "/protocol/openid-connect/auth";
  // An absolute URI needs a scheme, so an empty issuer, which leaves only the path, is refused
  // here.
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) {
    return base::make_unexpected("the authorization address " + base + " is not valid: " + parsed.error().message());
  }
  boost::urls::url url(*parsed);
  std::string query(url.encoded_query());
  std::string pairs = form_urlencoded({{"client_id", std::string(client_id)},
                                       {"response_type", "code"},
                                       {"redirect_uri", std::string(redirect_uri)},
                                       {"scope", std::string(kSignInScope)},
                                       {"state", std::string(state)},
                                       {"code_challenge", std::string(code_challenge)},
                                       {"code_challenge_method", "S256"}});
  // A query already present stays in front. Both parts are encoded by now, hence the setter for
  // encoded text.
  if (!query.empty()) query.push_back('&');
  query += pairs;
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

}  // namespace desktop_signin
