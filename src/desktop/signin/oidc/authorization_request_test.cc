/*
 * Checks the parts of a sign-in request from the bottom up: base64url and the S256 challenge, the
 * random secrets, form encoding, and then the authorization address that carries them. Fixed
 * inputs are compared with written-out texts, while the random secrets are checked by length,
 * alphabet, matching challenge and difference.
 */
#include "desktop/signin/oidc/authorization_request.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <set>

namespace desktop_signin {
namespace {

// The pair comes from RFC 7636, so the challenge is compared with a value that this code did not
// compute.
TEST(Pkce, ChallengeOfTheWorkedExample) {
  EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlHasNoPaddingAndTheUrlAlphabet) {
  // The 6-bit groups of these bytes reach 62 and 63, the two places where the URL alphabet differs
  // from plain base64. 0xfb alone splits into 62 and 48, giving "-w" where padding would add "==".
  const std::uint8_t bytes[] = {0xfb, 0xff, 0xbf, 0x01};
  EXPECT_EQ(base64url_unpadded(std::span(bytes, 1)), "-w");
  EXPECT_EQ(base64url_unpadded(std::span(bytes, 2)), "-_8");
  EXPECT_EQ(base64url_unpadded(std::span(bytes, 3)), "-_-_");
  EXPECT_EQ(base64url_unpadded(std::span(bytes, 4)), "-_-_AQ");
  EXPECT_EQ(base64url_unpadded({}), "");
}

TEST(Pkce, SecretsHaveTheirLengthsAlphabetAndDiffer) {
  auto is_url_safe = [](const std::string& s) {
    for (char c : s) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    }
    return true;
  };
  // One set takes both texts of all rounds, so a repeat among the 40 drawn values makes an insert
  // fail.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto s = draw_sign_in_secrets();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->code_verifier.size(), 43u);
    EXPECT_EQ(s->state.size(), 32u);
    EXPECT_TRUE(is_url_safe(s->code_verifier));
    EXPECT_TRUE(is_url_safe(s->state));
    EXPECT_EQ(s->code_challenge, code_challenge_s256(s->code_verifier));
    EXPECT_TRUE(seen.insert(s->code_verifier).second);
    EXPECT_TRUE(seen.insert(s->state).second);
  }
}

TEST(FormEncoding, EncodesLikeAnHtmlForm) {
  EXPECT_EQ(form_urlencode("http://127.0.0.1:50123/callback"), "http%3A%2F%2F127.0.0.1%3A50123%2Fcallback");
  // Form encoding differs from RFC 3986 escaping here: "~" is escaped, "*" stays and a blank turns
  // into "+".
  EXPECT_EQ(form_urlencode("a b+c&d=e*-._~"), "a+b%2Bc%26d%3De*-._%7E");
  EXPECT_EQ(form_urlencode("\xE7\x99\xBB"), "%E7%99%BB");
  EXPECT_EQ(form_urlencoded({{"k", "v w"}, {"x y", ""}}), "k=v+w&x+y=");
}

TEST(AuthorizationAddress, CarriesTheParametersInOrder) {
  auto a = authorization_address("https://id.example.com/realms/x", "desktop", loopback_redirect_uri(50123), "st",
                                 "ch");
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(*a,
            "https://id.example.com/realms/x/protocol/openid-connect/auth?client_id=desktop&response_type=code"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123%2Fcallback&scope=openid+profile+email+iam+offline_access"
            "&state=st&code_challenge=ch&code_challenge_method=S256");
}

TEST(AuthorizationAddress, DropsTrailingSlashesAndKeepsAQuery) {
  auto a = authorization_address("https://id.example.com///", "c", "r", "s", "h");
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->starts_with("https://id.example.com/protocol/openid-connect/auth?client_id=c&")) << *a;

  // A query of the issuer's own ends up in front of ours (the path follows
  // the query, as the address is formed by joining texts).
  auto q = authorization_address("https://id.example.com/x?tenant=a", "c", "r", "s", "h");
  ASSERT_TRUE(q.has_value());
  auto parsed = boost::urls::parse_absolute_uri(*q);
  ASSERT_TRUE(parsed.has_value());
  // The issuer already brings a "?", so the pairs are joined with "&" and the path text ends up
  // inside the value of "tenant".
  EXPECT_TRUE(parsed->encoded_query().starts_with("tenant=a/protocol/openid-connect/auth&client_id=c&"))
      << parsed->encoded_query();
}

TEST(AuthorizationAddress, RefusesAnIssuerThatIsNoAbsoluteAddress) {
  // In turn: an empty issuer, a host without a scheme, a blank inside the host, and a "#", which
  // would pull the appended path into a fragment.
  for (const char* issuer : {"", "id.example.com", "https://id example.com", "https://id.example.com/#x"}) {
    auto a = authorization_address(issuer, "c", "r", "s", "h");
    ASSERT_FALSE(a.has_value()) << issuer << " gave " << *a;
    EXPECT_TRUE(a.error().starts_with("the authorization address ")) << a.error();
  }
}

}  // namespace
}  // namespace desktop_signin
