/*
 * Checks how the display name is chosen, how the provider request is encoded, how status messages
 * are read and which message sizes may travel. The name tests feed a map-backed environment to the
 * real lookup code, so results do not depend on the machine running them. Request bytes are
 * compared as hex text to keep mismatches readable.
 */
#include "norla/proto/sshagent/agent_provider.h"

#include <gtest/gtest.h>

#include <map>

namespace norla::proto::sshagent {
namespace {

// Stands in for the process environment. The std::less<> comparator lets find take the string_view
// directly, without building a std::string key.
class FakeEnvironment final : public Environment {
 public:
  explicit FakeEnvironment(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)) {}
  std::optional<std::string> variable(std::string_view name) const override {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

std::string to_hex(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

TEST(AgentDisplayName, PicksComputerNameThenHostName) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string expected;
  };
  // In the fifth case both names fail the UTF-8 check: 0xff can never occur in UTF-8, and 0xc3
  // starts a two-byte sequence that is cut off.
  const Case cases[] = {
      {{{"COMPUTERNAME", "HOST-1"}, {"HOSTNAME", "other"}}, "HOST-1 \xE7\x9A\x84 SSH Agent"},
      {{{"HOSTNAME", "box"}}, "box \xE7\x9A\x84 SSH Agent"},
      // A set but empty COMPUTERNAME is a found name: no fallback.
      {{{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, "SSH Agent"},
      // Not UTF-8: HOSTNAME is taken instead.
      {{{"COMPUTERNAME", "\xff\xfe"}, {"HOSTNAME", "box"}}, "box \xE7\x9A\x84 SSH Agent"},
      {{{"COMPUTERNAME", "\xff"}, {"HOSTNAME", "\xc3"}}, "SSH Agent"},
      {{}, "SSH Agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_display_name(FakeEnvironment(c.vars)), c.expected);
  }
}

TEST(ProviderRequest, EncodesNameAndBothLimits) {
  // The name's length 0x14 is 20 bytes: 6 for HOST-1, 3 for the one non-ASCII character, 2 spaces
  // and 9 for the ending. Then 10 80 80 10 is field 2 with 262144 (16 * 16384), and 18 ff ff ff ff
  // 0f is field 3 with 0xFFFFFFFF.
  EXPECT_EQ(to_hex(make_provider_request(FakeEnvironment({{"COMPUTERNAME", "HOST-1"}})).encode()),
            "0a14484f53542d3120e79a8420535348204167656e74"
            "1080801018ffffffff0f");
  EXPECT_EQ(to_hex(make_provider_request(FakeEnvironment({})).encode()),
            "0a09535348204167656e741080801018ffffffff0f");
}

TEST(ProviderReport, ReadsEachState) {
  pb::ProviderStatus pending;
  pending.state = pb::ProviderState::Pending;
  // A path sent with a pending state must not make the provider ready.
  pending.auth_sock_path = "/ignored";
  pb::ProviderStatus ready;
  ready.state = pb::ProviderState::Ready;
  ready.auth_sock_path = "/run/agent.sock";
  // Ready without a path stays ready with an empty path, so users of the report have to check the
  // path themselves.
  pb::ProviderStatus ready_no_path;
  ready_no_path.state = pb::ProviderState::Ready;
  pb::ProviderStatus failed;
  failed.state = static_cast<pb::ProviderState>(3);
  failed.error.emplace().message = "no socket";
  pb::ProviderStatus zero_no_error;

  EXPECT_EQ(provider_report(pending), ProviderReport(ProviderNotReady{}));
  EXPECT_EQ(provider_report(ready), ProviderReport(ProviderReady{"/run/agent.sock"}));
  EXPECT_EQ(provider_report(ready_no_path), ProviderReport(ProviderReady{""}));
  EXPECT_EQ(provider_report(failed), ProviderReport(ProviderFailed{"no socket"}));
  EXPECT_EQ(provider_report(zero_no_error), ProviderReport(ProviderFailed{""}));
}

TEST(AgentMessageSize, AcceptsOneToTheLimit) {
  EXPECT_FALSE(agent_message_size_usable(0));
  EXPECT_TRUE(agent_message_size_usable(1));
  EXPECT_TRUE(agent_message_size_usable(262144));
  EXPECT_FALSE(agent_message_size_usable(262145));
}

}  // namespace
}  // namespace norla::proto::sshagent
