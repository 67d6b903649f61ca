/*
 * Assembles setup containers in memory, spoils one part at a time and checks which refusal
 * `read_setup_container` gives. The fixture signs a manifest with its own key and joins it to a
 * short payload; the tests then replace footer numbers, the signing key or manifest fields. Both
 * outcomes are turned into one string, so a successful read and an error are compared in the same
 * way.
 */
#include "marquen/install/container.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "marquen/install/testing/containers.h"
#include "marquen/release/testing/signed_index.h"

namespace marquen::install {
namespace {

using testing::container;
using testing::manifest_for;

class SetupContainerTest : public ::testing::Test {
 protected:
  crypto::Ed25519KeyPair key = release::testing::test_key(7);
  std::vector<release::ReleaseKey> keys{key.public_key()};
  std::string payload = "packed installation";

  // A successful read comes back in parentheses, which keeps it apart from the error texts. The
  // write leaves the descriptor's offset at the end; that does not matter because the container is
  // read with pread.
  std::string read_error(std::string_view bytes) {
    int fd = memfd_create("container", MFD_CLOEXEC);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto read = read_setup_container(fd, running_target(), keys);
    close(fd);
    if (read) return "(read " + read->manifest.version + " at " + std::to_string(read->payload_offset) + ")";
    return read.error();
  }
  std::string with(const Manifest& m, std::string_view program = "ELF") {
    return container(program, payload, write_manifest(m), key);
  }
  // The container with its footer's numbers replaced.
  std::string refooted(std::string bytes, std::uint64_t p, std::uint64_t d) {
    // Only the last 32 bytes change. The payload and declaration stay where they were, so new
    // numbers move just the boundaries the reader derives from the end of the file.
    return bytes.substr(0, bytes.size() - kFooterSize) + write_footer(Footer{p, d});
  }
};

TEST_F(SetupContainerTest, ReadsTheSignedDeclarationNotThePayload) {
  // The payload starts right after the program, so the offset is the program's length: 3 for
  // "ELF", 1 for "X".
  EXPECT_EQ(read_error(with(manifest_for("0.1.5", payload))), "(read 0.1.5 at 3)");
  EXPECT_EQ(read_error(with(manifest_for("0.1.5", payload), "X")), "(read 0.1.5 at 1)");
}

TEST_F(SetupContainerTest, FooterAndSections) {
  std::string good = with(manifest_for("0.1.5", payload));
  std::string decl = good.substr(3 + payload.size(), good.size() - kFooterSize - 3 - payload.size());
  std::string bad_magic = good;
  bad_magic.back() ^= 1;
  // With 3 extra payload bytes the payload would start at offset 0 and leave no program, so the
  // layout is refused. With 2 extra it starts at offset 1, the layout passes, and the length in
  // the signed manifest catches it instead.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string(32, 'x'), "not a self-contained installation"},
      {bad_magic, "the installation footer is missing"},
      {refooted(good, payload.size(), 0), "invalid installation declaration length"},
      {refooted(good, payload.size(), 262145), "invalid installation declaration length"},
      {refooted(good, payload.size() + 3, decl.size()), "installation sections exceed their file"},
      {refooted(good, 0, good.size()), "installation sections exceed their file"},
      // One byte of program is enough.
      {refooted(good, payload.size() + 2, decl.size()), "the payload length is not the signed length"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.bytes), c.error);

  // The largest declaration is accepted: the envelope's own check then runs.
  std::string big = std::string(300000, 'p') + std::string(262144, ' ') + write_footer(Footer{1, 262144});
  EXPECT_NE(read_error(big), "invalid installation declaration length");
}

TEST_F(SetupContainerTest, DeclarationSignatureAndManifestChecks) {
  auto other = release::testing::test_key(8);
  EXPECT_EQ(read_error(container("ELF", payload, write_manifest(manifest_for("0.1.5", payload)), other)),
            "no release key signed the envelope");
  // The key is right but the payload type is that of the release index: a signature over one kind
  // of document must not pass for another.
  EXPECT_NE(read_error(container("ELF", payload, write_manifest(manifest_for("0.1.5", payload)), key,
                                 release::kIndexPayloadType)),
            "(read 0.1.5 at 3)");

  // The change is made before signing, so the signature holds and a refusal has to come from the
  // manifest checks.
  auto changed = [&](auto change) {
    Manifest m = manifest_for("0.1.5", payload);
    change(m);
    return read_error(with(m));
  };
  EXPECT_EQ(changed([](Manifest& m) { m.product = "norla-desktop/mac"; }),
            "the installation payload is not Norla Desktop for Windows");
  EXPECT_EQ(changed([](Manifest& m) { m.target.os = "Windows"; }), "the installation targets another system");
  EXPECT_EQ(changed([](Manifest& m) { m.version = "1.2.3-rc.01"; }), "the installation version is not canonical");
  EXPECT_EQ(changed([](Manifest& m) { m.payload.unpacked_size = 0; }), "the installation has no executable");
  // Dropping one digit leaves 63, which cannot form whole bytes. The 62 digits of the next case
  // decode to 31 bytes and fail only on the length.
  EXPECT_EQ(changed([](Manifest& m) { m.payload.sha256.pop_back(); }), "odd number of hexadecimal digits");
  EXPECT_EQ(changed([](Manifest& m) { m.payload.sha256.resize(62); }), "the declared SHA-256 has the wrong length");
  EXPECT_EQ(changed([](Manifest& m) { m.payload.unpacked_sha256[3] = 'g'; }),
            "invalid hexadecimal character at index 3");
  EXPECT_EQ(changed([](Manifest& m) {
              for (char& c : m.payload.sha256) c = static_cast<char>(std::toupper(c));
            }),
            "(read 0.1.5 at 3)");
  EXPECT_EQ(changed([&](Manifest& m) { m.payload.size = payload.size() + 1; }),
            "the payload length is not the signed length");

  std::string json = write_manifest(manifest_for("0.1.5", payload));
  // Swaps the closing brace for an unknown field and a new brace; the reader has to accept such a
  // manifest.
  std::string extra = json.substr(0, json.size() - 1) + R"(,"notes":"x"})";
  EXPECT_EQ(read_error(container("ELF", payload, extra, key)), "(read 0.1.5 at 3)");
  auto no_payload = read_manifest(R"({"product":"p","version":"1.0.0","target":{"os":"linux","arch":"x86_64"}})");
  ASSERT_FALSE(no_payload);
  EXPECT_NE(no_payload.error().find("missing field `payload`"), std::string::npos) << no_payload.error();
}

}  // namespace
}  // namespace marquen::install
