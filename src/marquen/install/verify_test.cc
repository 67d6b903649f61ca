/*
 * Checks installer verification against real files in a temporary update directory. The fixture
 * writes a signed container there and derives the expected size and digest from bytes_, so a test
 * provokes a failure by changing either the file or the expectation. Verifying through
 * verify_downloaded_installer ties the directory to the outcome: failure removes it at once, and
 * success hands it to the returned value, whose destructor removes it. Tests therefore create the
 * directory again before the next put().
 */
#include "marquen/install/verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "marquen/install/testing/containers.h"
#include "marquen/release/testing/signed_index.h"

namespace marquen::install {
namespace {

namespace fs = std::filesystem;
using testing::sha256_hex;

class VerifyInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/verify-XXXXXX";
    base_ = mkdtemp(tmpl);
    dir_ = base_ / "update-AbC123";
    fs::create_directory(dir_);
    bytes_ = testing::container("ELF program", "payload", write_manifest(testing::manifest_for("0.1.5", "payload")),
                                key_);
    put(bytes_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // The temporary stream closes at the end of the statement, so the bytes are on disk before
  // verification opens the file. bytes_ stays as it was.
  void put(const std::string& bytes) { std::ofstream(dir_ / "setup.exe", std::ios::binary | std::ios::trunc) << bytes; }
  ExpectedInstaller expected() { return {bytes_.size(), sha256_hex(bytes_), "0.1.5"}; }
  // An empty string means success. The verified value dies on return, so the update directory is
  // gone in that case as well.
  std::string error_of(const ExpectedInstaller& e) {
    auto v = verify_downloaded_installer(dir_, e, keys_);
    return v ? std::string() : v.error();
  }

  crypto::Ed25519KeyPair key_ = release::testing::test_key(7);
  std::vector<release::ReleaseKey> keys_{key_.public_key()};
  fs::path base_, dir_;
  std::string bytes_;
};

TEST_F(VerifyInstallerTest, FailuresRemoveTheUpdateDirectory) {
  struct Case {
    std::function<void(ExpectedInstaller&)> change;
    std::string error;
  } cases[] = {
      {[](ExpectedInstaller& e) { e.size += 1; }, "更新安装包长度与签名索引不符"},
      {[](ExpectedInstaller& e) { e.sha256.pop_back(); }, "更新安装包 SHA-256 与签名索引不符"},
      {[](ExpectedInstaller& e) { e.sha256 += "0"; }, "更新安装包 SHA-256 与签名索引不符"},
      {[](ExpectedInstaller& e) { e.version = "0.1.6"; }, "更新安装包版本与签名索引不符"},
  };
  // A size one too large fails before copying starts. Digests of 63 or 65 digits fail the
  // comparison on length alone, and the version is compared last, after the container's signature
  // was accepted.
  for (const Case& c : cases) {
    fs::create_directory(dir_);
    put(bytes_);
    ExpectedInstaller e = expected();
    c.change(e);
    EXPECT_EQ(error_of(e), c.error);
    EXPECT_FALSE(fs::exists(dir_)) << c.error;
  }

  fs::create_directory(dir_);
  std::string flipped = bytes_;
  flipped[4] ^= 1;
  put(flipped);
  EXPECT_EQ(error_of(expected()), "更新安装包 SHA-256 与签名索引不符");

  fs::create_directory(dir_);
  put(bytes_);
  // The link's target has the right bytes, yet opening with O_NOFOLLOW refuses the link itself.
  fs::rename(dir_ / "setup.exe", base_ / "real.exe");
  fs::create_symlink(base_ / "real.exe", dir_ / "setup.exe");
  EXPECT_EQ(error_of(expected()), "更新安装包不是普通文件");

  fs::create_directory(dir_);
  put(testing::container("ELF program", "payload", write_manifest(testing::manifest_for("0.1.5", "payload")),
                         release::testing::test_key(8)));
  // Ed25519 signatures are deterministic and of fixed length, so the rebuilt container has the
  // digest and size of the one on disk. Size and digest pass, leaving the key, which is not in
  // keys_, as the reason for refusal.
  EXPECT_EQ(error_of({bytes_.size(), sha256_hex(testing::container(
                                         "ELF program", "payload",
                                         write_manifest(testing::manifest_for("0.1.5", "payload")),
                                         release::testing::test_key(8))),
                      "0.1.5"}),
            "no release key signed the envelope");
}

TEST_F(VerifyInstallerTest, WhatRunsIsASealedCopyOfWhatWasVerified) {
  ExpectedInstaller e = expected();
  // An upper-case digest must be accepted too.
  for (char& c : e.sha256) c = static_cast<char>(std::toupper(c));
  auto verified = verify_downloaded_installer(dir_, e, keys_);
  ASSERT_TRUE(verified) << verified.error();

  // The file on disk is swapped afterwards; the copy keeps the verified bytes
  // and cannot be written.
  put(std::string(bytes_.size(), 'X'));
  std::string copy(bytes_.size(), '\0');
  ASSERT_EQ(pread(verified->sealed_fd(), copy.data(), copy.size(), 0), static_cast<ssize_t>(copy.size()));
  EXPECT_EQ(copy, bytes_);
  EXPECT_LT(pwrite(verified->sealed_fd(), "Y", 1, 0), 0);
  EXPECT_LT(ftruncate(verified->sealed_fd(), 1), 0);

  { VerifiedInstaller moved = std::move(*verified); }
  // The move took over the directory, so ending the inner scope removed it. The moved-from value
  // owns nothing and won't delete the directory created next.
  EXPECT_FALSE(fs::exists(dir_));

  fs::create_directory(dir_);
  put(bytes_);
  auto kept = verify_downloaded_installer(dir_, expected(), keys_);
  ASSERT_TRUE(kept);
  kept->keep_directory();
  { VerifiedInstaller gone = std::move(*kept); }
  EXPECT_TRUE(fs::exists(dir_ / "setup.exe"));
}

TEST_F(VerifyInstallerTest, AnInstallerLongerThanTheReadRingIsHashedAndCopiedWhole) {
  // More blocks than the ring holds, the last one partial.
  std::string payload((9u << 20) + 7, '\0');
  // Nine blocks of 1 MiB and 7 bytes exceed the eight-slot ring, so block 8 goes into slot 0 again
  // (8 % 8).
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 2654435761u >> 13);
  bytes_ = testing::container("ELF program", payload, write_manifest(testing::manifest_for("0.1.5", payload)), key_);
  put(bytes_);
  auto verified = verify_installer_file(dir_ / "setup.exe", expected(), keys_);
  ASSERT_TRUE(verified) << verified.error();
  // The spare byte would reveal a sealed copy that is too long, since pread would then return more
  // than bytes_.size().
  std::string copy(bytes_.size() + 1, '\0');
  ASSERT_EQ(pread(verified->sealed_fd(), copy.data(), copy.size(), 0), static_cast<ssize_t>(bytes_.size()));
  copy.pop_back();
  EXPECT_TRUE(copy == bytes_);

  std::string flipped = bytes_;
  // This offset lies beyond the first eight blocks, so the change is caught only if reused slots
  // are hashed too.
  flipped[(9u << 20) + 3] ^= 1;
  put(flipped);
  EXPECT_EQ(error_of(expected()), "更新安装包 SHA-256 与签名索引不符");
}

}  // namespace
}  // namespace marquen::install
