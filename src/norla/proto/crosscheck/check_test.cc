// The cross-check must notice a codec that is wrong; these converters are
// deliberately broken in one way each.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codectest/v1/codectest.pb.crosscheck.h"
#include "norla/proto/crosscheck/check.h"

namespace norla::proto::crosscheck {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Leaf = ::codectest::v1::Leaf;

constexpr const char* kFile = "codectest/v1/codectest.proto";

// Every message of the file, with `leaf` in place of the right Leaf converter.
Registry registry_with(Converter leaf) {
  Registry r;
  register_codectest_v1_codectest(r);
  // Added last, since the tests rely on this entry taking the place of the Leaf converter
  // registered just above.
  r.add("codectest.v1.Leaf", kFile, std::move(leaf));
  return r;
}

// Each wrapper has one fixed signature, so its address can be handed to converter_for.
void leaf_to(const Leaf& in, PbMessage& out) { ::codectest::v1::crosscheck::to_message(in, out); }
void leaf_from(const PbMessage& in, Leaf& out) { ::codectest::v1::crosscheck::from_message(in, out); }

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& e : v) s += e + "\n";
  return s;
}

TEST(CrosscheckTest, CorrectConvertersPass) {
  // The correct converter goes through the same replacement as the broken ones, so failures in the
  // tests below come from the broken part and not from the setup.
  auto failures = check_all_messages(NORLA_CODECTEST_DESCRIPTOR_SET, registry_with(converter_for<Leaf>(&leaf_to, &leaf_from)));
  EXPECT_THAT(failures, IsEmpty()) << joined(failures);
}

TEST(CrosscheckTest, DecodeThatLosesAFieldIsCaught) {
  Converter c = converter_for<Leaf>(&leaf_to, &leaf_from);
  c.decode_into = [](std::span<const std::uint8_t> wire, bool, PbMessage& out) -> std::optional<std::string> {
    auto r = Leaf::decode(wire);
    if (!r) return r.error().text();
    // The loss shows only when s is not empty, so the default message of the first round still
    // passes and a random one has to reveal it.
    r->s.clear();
    leaf_to(*r, out);
    return std::nullopt;
  };
  EXPECT_THAT(joined(check_all_messages(NORLA_CODECTEST_DESCRIPTOR_SET, registry_with(c))),
              HasSubstr("codectest.v1.Leaf: our decode differs"));
}

TEST(CrosscheckTest, WrongLengthIsCaught) {
  Converter c = converter_for<Leaf>(&leaf_to, &leaf_from);
  // Copied out first, because the next statement overwrites the member that the new function still
  // has to call.
  auto inner = c.encode_from;
  c.encode_from = [inner](const PbMessage& in, std::size_t& len) {
    std::string s = inner(in, len);
    // The bytes stay correct and only the reported length is off. The default message already
    // fails, with 1 reported for 0 bytes.
    len += 1;
    return s;
  };
  EXPECT_THAT(joined(check_all_messages(NORLA_CODECTEST_DESCRIPTOR_SET, registry_with(c))),
              HasSubstr("encoded_len() is"));
}

TEST(CrosscheckTest, BytesInAnotherOrderAreCaught) {
  Converter c = converter_for<Leaf>(&leaf_to, &leaf_from);
  c.encode_from = [](const PbMessage& in, std::size_t& len) {
    Leaf v;
    leaf_from(in, v);
    // Field 2 before field 1: parses the same, but is not the canonical order.
    Leaf only_s, only_a;
    only_s.s = v.s;
    only_a.a = v.a;
    std::string out(only_s.encode().as_string_view());
    out += only_a.encode().as_string_view();
    // The true length is reported, so the check gets past the length and parse steps and reaches
    // the comparison of bytes.
    len = out.size();
    return out;
  };
  EXPECT_THAT(joined(check_all_messages(NORLA_CODECTEST_DESCRIPTOR_SET, registry_with(c))),
              HasSubstr("our bytes differ from libprotobuf's"));
}

TEST(CrosscheckTest, MissingConverterIsCaught) {
  Registry partial;
  // This one entry is enough for the file to count as covered, so its other messages are reported
  // as missing.
  partial.add("codectest.v1.Leaf", kFile, converter_for<Leaf>(&leaf_to, &leaf_from));
  EXPECT_THAT(joined(check_all_messages(NORLA_CODECTEST_DESCRIPTOR_SET, partial)),
              HasSubstr("codectest.v1.Close: no converter registered"));
}

TEST(CrosscheckTest, UnreadableDescriptorSetFails) {
  // The check gives up on the file before it looks at the registry, so an empty one will do.
  EXPECT_THAT(check_all_messages("/nonexistent.desc", Registry{}), Not(IsEmpty()));
}

}  // namespace
}  // namespace norla::proto::crosscheck
