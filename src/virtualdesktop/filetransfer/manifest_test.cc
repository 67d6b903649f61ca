#include "virtualdesktop/filetransfer/manifest.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/blocking.h"
#include "virtualdesktop/filetransfer/entry_table.h"
#include "virtualdesktop/filetransfer/testing/record_bytes.h"

namespace virtualdesktop::filetransfer {
namespace {

using namespace test_records;

// A directory "docs" (id 1) holding a.txt (id 2, 300 bytes, text/plain).
const Bytes kExample = {0x0b, 0x0a, 0x01, 0x31, 0x1a, 0x04, 0x64, 0x6f, 0x63, 0x73, 0x20, 0x02, 0x1e, 0x0a, 0x01,
                        0x32, 0x12, 0x01, 0x31, 0x1a, 0x05, 0x61, 0x2e, 0x74, 0x78, 0x74, 0x20, 0x01, 0x28, 0xac,
                        0x02, 0x32, 0x0a, 0x74, 0x65, 0x78, 0x74, 0x2f, 0x70, 0x6c, 0x61, 0x69, 0x6e};

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

Sha256Digest sha(std::span<const std::uint8_t> b) {
  Sha256Digest d{};
  SHA256(b.data(), b.size(), d.data());
  return d;
}

pb::FileTransferOffer offer(std::uint64_t count, std::uint64_t total, std::string id = "t1") {
  pb::FileTransferOffer o;
  o.transfer_id = std::move(id);
  o.entry_count = count;
  o.total_size_bytes = total;
  return o;
}

pb::FileEntry entry(std::string id, std::string parent, std::string name, int type, std::uint64_t size = 0) {
  pb::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  e.name = std::move(name);
  e.type = static_cast<pb::FileEntryType>(type);
  e.size_bytes = size;
  return e;
}

// Feeds `bytes` in cuts of the given sizes (the rest as one last cut), as
// views or as shared slices of one buffer, as received parts come.
base::Result<FileManifest, TransferError> verify(const pb::FileTransferOffer& o, const Bytes& bytes,
                                                 std::vector<std::size_t> cuts,
                                                 std::optional<Bytes> digest = std::nullopt,
                                                 base::BlockingPool* pool = nullptr, bool shared = false) {
  auto v = ManifestVerifier::create(o, kNoEntryLimit, kNoHeldBytesLimit, pool);
  if (!v) return base::make_unexpected(v.error());
  std::size_t at = 0;
  cuts.push_back(bytes.size() - std::min(bytes.size(), std::accumulate(cuts.begin(), cuts.end(), 0ul)));
  const base::Bytes received = base::Bytes::copy_from(std::span(bytes));
  for (std::size_t n : cuts) {
    auto pushed = shared ? v->push(received.slice(at, n)) : v->push(std::span(bytes).subspan(at, n));
    if (!pushed) return base::make_unexpected(pushed.error());
    at += n;
  }
  if (!digest) {
    auto d = sha(bytes);
    digest = Bytes(d.begin(), d.end());
  }
  return std::move(*v).finish(*digest);
}

TEST(ManifestVerifier, ExampleVerifiesWhateverTheChunking) {
  EXPECT_EQ(hex(sha(kExample)), "e01987ed2007062c0c0b76b0cc400ea8bc9dd0123f2ac5c0290ac83a3ffcb90e");
  const std::vector<std::vector<std::size_t>> chunkings = {
      {},                                  // one chunk
      std::vector<std::size_t>(43, 1),     // one byte at a time
      {0, 1, 11, 1, 2},                    // empty push, then cuts at both length prefixes
      {29, 1},                             // inside the two-byte size varint
  };
  for (const auto& cuts : chunkings) {
    auto m = verify(offer(2, 300), kExample, cuts);
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_EQ(m->entries().size(), 2u);
    EXPECT_EQ(m->offer().total_size_bytes, 300u);
    const auto file = m->entry("2");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->file_id(), "2");
    EXPECT_EQ(file->parent_id(), "1");
    EXPECT_EQ(file->name(), "a.txt");
    EXPECT_TRUE(file->is_file());
    EXPECT_EQ(file->size_bytes(), 300u);
    EXPECT_EQ(file->mime_type(), "text/plain");
    EXPECT_EQ(m->entry("1")->parent_id(), "");
    EXPECT_FALSE(m->entry("3"));
  }
}

TEST(ManifestVerifier, StreamFailures) {
  const Bytes example_digest = [] {
    auto d = sha(kExample);
    return Bytes(d.begin(), d.end());
  }();
  Bytes other_digest = example_digest;
  other_digest[0] ^= 1;
  struct Case {
    const char* what;
    pb::FileTransferOffer offer;
    Bytes bytes;
    std::vector<std::size_t> cuts;
    std::optional<Bytes> digest;
    rpc::RpcCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"fewer declared entries", offer(1, 300), kExample, {}, {}, rpc::RpcCode::DataLoss,
       "the manifest has bytes after its last entry"},
      {"more declared entries", offer(3, 300), kExample, {}, {}, rpc::RpcCode::DataLoss,
       "the manifest count or total size differs from the offer"},
      {"short digest", offer(2, 300), kExample, {}, Bytes(example_digest.begin(), example_digest.end() - 1),
       rpc::RpcCode::DataLoss, "the manifest digest differs"},
      {"long digest", offer(2, 300), kExample, {}, [&] {
         Bytes d = example_digest;
         d.push_back(0);
         return d;
       }(),
       rpc::RpcCode::DataLoss, "the manifest digest differs"},
      {"digest of other bytes", offer(2, 300), kExample, {}, other_digest, rpc::RpcCode::DataLoss,
       "the manifest digest differs"},
      {"ends inside a record", offer(2, 300), Bytes(kExample.begin(), kExample.begin() + 20), {}, Bytes{},
       rpc::RpcCode::DataLoss, "the manifest ended inside an entry"},
      {"ten continuation bytes", offer(2, 300), Bytes(10, 0x80), {}, {}, rpc::RpcCode::DataLoss,
       "the manifest entry length is malformed"},
      {"ten continuation bytes one by one", offer(2, 300), Bytes(10, 0x80), std::vector<std::size_t>(10, 1), {},
       rpc::RpcCode::DataLoss, "the manifest entry length is malformed"},
      {"tenth length byte above 1", offer(2, 300), [] {
         Bytes b(9, 0xff);
         b.push_back(0x02);
         return b;
       }(),
       {}, {}, rpc::RpcCode::DataLoss, "the manifest entry length is malformed"},
      {"empty record", offer(2, 300), Bytes{0x80, 0x00}, {}, {}, rpc::RpcCode::InvalidArgument,
       "an entry has an invalid id, parent, name or type"},
      {"record that does not decode", offer(2, 300), Bytes{0x02, 0x0a, 0x05}, {}, {}, rpc::RpcCode::DataLoss,
       "a manifest entry does not decode"},
  };
  // The same with the digest computed beside the checks.
  base::BlockingPool pool(1, std::chrono::seconds(10), "manifest-test");
  for (base::BlockingPool* hashing : {static_cast<base::BlockingPool*>(nullptr), &pool}) {
    for (const auto& c : cases) {
      auto m = verify(c.offer, c.bytes, c.cuts, c.digest, hashing);
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().code, c.code) << c.what;
      EXPECT_EQ(m.error().message, c.message) << c.what;
    }
  }
}

// Within a push, the first record that fails decides, however far records
// are read ahead of their checks: every entry before it is accepted, and a
// record that does not decode, or bytes after the last entry, count only
// once the entries before them have passed.
TEST(ManifestVerifier, TheFirstFailingRecordOfAPushDecides) {
  Bytes valid;
  constexpr std::size_t kValid = 400;  // far more than are read ahead, and more than a gathered push
  for (std::size_t i = 1; i <= kValid; ++i) {
    base::BytesMut b;
    encode_manifest_entry(entry(std::to_string(i), "", "f" + std::to_string(i), 1, 1), b);
    valid.insert(valid.end(), b.span().begin(), b.span().end());
  }
  const Bytes duplicate = [] {
    base::BytesMut b;
    encode_manifest_entry(entry("7", "", "other", 1, 1), b);
    return Bytes(b.span().begin(), b.span().end());
  }();
  const Bytes does_not_decode = {0x02, 0x0a, 0x05};
  struct Case {
    const char* what;
    std::uint64_t declared;
    std::vector<Bytes> tail;
    rpc::RpcCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a duplicate id before a record that does not decode", kValid + 2, {duplicate, does_not_decode},
       rpc::RpcCode::InvalidArgument, "an entry has an invalid id, parent, name or type"},
      {"a record that does not decode before a duplicate id", kValid + 2, {does_not_decode, duplicate},
       rpc::RpcCode::DataLoss, "a manifest entry does not decode"},
      {"bytes after the last entry", kValid, {does_not_decode}, rpc::RpcCode::DataLoss,
       "the manifest has bytes after its last entry"},
      {"a malformed length", kValid + 1, {Bytes(10, 0x80)}, rpc::RpcCode::DataLoss,
       "the manifest entry length is malformed"},
  };
  for (const auto& c : cases) {
    Bytes bytes = valid;
    for (const auto& t : c.tail) bytes.insert(bytes.end(), t.begin(), t.end());
    // In one push read in place, and in pushes over the gathered size.
    for (const std::size_t cut : {bytes.size(), std::size_t{4097}}) {
      auto v = ManifestVerifier::create(offer(c.declared, 10 * kValid), kNoEntryLimit);
      ASSERT_TRUE(v);
      base::Result<void, TransferError> pushed;
      for (std::size_t at = 0; at < bytes.size() && pushed; at += cut) {
        pushed = v->push(std::span(bytes).subspan(at, std::min(cut, bytes.size() - at)));
      }
      ASSERT_FALSE(pushed) << c.what << " " << cut;
      EXPECT_EQ(pushed.error().code, c.code) << c.what << " " << cut;
      EXPECT_EQ(pushed.error().message, c.message) << c.what << " " << cut;
      EXPECT_EQ(v->accepted_entries(), kValid) << c.what << " " << cut;
    }
  }
}

// Small records around one far larger than a gathered push or its buffer,
// cut every way the verifier tells apart: single bytes, small pushes that are
// gathered, pushes just over that size, and large ones read in place.
TEST(ManifestVerifier, CutsOfEverySizeGiveTheSameEntries) {
  std::vector<pb::FileEntry> entries = {entry("1", "", "d", 2)};
  for (int i = 2; i < 400; ++i) entries.push_back(entry(std::to_string(i), "1", "f" + std::to_string(i), 1, 1));
  entries[200].mime_type.assign(200000, 'm');
  Bytes bytes;
  for (const auto& e : entries) {
    base::BytesMut b;
    encode_manifest_entry(e, b);
    bytes.insert(bytes.end(), b.span().begin(), b.span().end());
  }
  const FileManifest built = *FileManifest::build(offer(entries.size(), entries.size() - 1), entries, kNoEntryLimit);
  std::vector<std::size_t> mixed;
  for (std::size_t n = 0, x = 1; n < bytes.size(); n += mixed.back()) {
    x = x * 1103515245 + 12345;
    const std::size_t sizes[] = {1, 3, 4096, 4097, 70000};
    mixed.push_back(std::min(sizes[(x >> 16) % 5], bytes.size() - n));
  }
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{4097}, std::size_t{65536}}) {
    auto m = verify(built.offer(), bytes, std::vector<std::size_t>(bytes.size() / cut, cut));
    ASSERT_TRUE(m) << cut << ": " << m.error().message;
    EXPECT_EQ(m->entries(), built.entries()) << cut;
  }
  // With the digest computed beside the checks: small pushes hand over the
  // gathered buffer, large ones a copy or a share of the records they held
  // (after the bytes that completed a record begun before them).
  base::BlockingPool pool(1, std::chrono::seconds(10), "manifest-test");
  for (const bool shared : {false, true}) {
    for (const auto& cuts : {std::vector<std::size_t>(bytes.size(), 1), mixed}) {
      auto beside = verify(built.offer(), bytes, cuts, std::nullopt, &pool, shared);
      ASSERT_TRUE(beside) << shared << ": " << beside.error().message;
      EXPECT_EQ(beside->entries(), built.entries());
    }
  }
  auto m = verify(built.offer(), bytes, mixed);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->entries(), built.entries());
  EXPECT_EQ(m->entry("201")->mime_type().size(), 200000u);

  // Encoded again from the table, the entries are the same bytes.
  Bytes again;
  for (const auto e : m->entries()) {
    base::BytesMut b;
    encode_manifest_entry(e, b);
    again.insert(again.end(), b.span().begin(), b.span().end());
  }
  EXPECT_EQ(again, bytes);
}

TEST(ManifestVerifier, WaitsForAnIncompleteLengthButBoundsTheRecord) {
  auto v = ManifestVerifier::create(offer(2, 300), kNoEntryLimit);
  ASSERT_TRUE(v);
  const Bytes nine(9, 0x80);
  EXPECT_TRUE(v->push(nine));
  EXPECT_EQ(v->accepted_entries(), 0u);

  // A declared record of the largest size waits for its bytes; one byte
  // more is refused at once instead of being buffered.
  Bytes len(10);
  std::size_t n = 0;
  for (std::uint64_t x = kMaxManifestRecordBytes;; x >>= 7) {
    len[n++] = static_cast<std::uint8_t>((x & 0x7f) | (x > 0x7f ? 0x80 : 0));
    if (x <= 0x7f) break;
  }
  len.resize(n);
  auto at_limit = ManifestVerifier::create(offer(2, 300), kNoEntryLimit);
  ASSERT_TRUE(at_limit->push(len));
  EXPECT_TRUE(at_limit->push(Bytes(1000, 0)));

  len[0] += 1;
  for (std::size_t cut : {len.size(), std::size_t{1}}) {
    auto over = ManifestVerifier::create(offer(2, 300), kNoEntryLimit);
    base::Result<void, TransferError> r;
    for (std::size_t at = 0; at < len.size() && r; at += cut) {
      r = over->push(std::span(len).subspan(at, std::min(cut, len.size() - at)));
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the manifest entry length overflows");
    EXPECT_EQ(r.error().reason, kManifestMismatch);
  }
}

TEST(ManifestVerifier, OfferChecks) {
  auto none = ManifestVerifier::create(offer(0, 0, ""), 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, rpc::RpcCode::InvalidArgument);
  EXPECT_EQ(none.error().reason, kManifestInvalid);
  EXPECT_EQ(none.error().message, "the offer has no identity or entries");
  EXPECT_FALSE(ManifestVerifier::create(offer(1, 0, ""), kNoEntryLimit));

  auto limit = ManifestVerifier::create(offer(6, 0), 5);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().code, rpc::RpcCode::ResourceExhausted);
  EXPECT_EQ(limit.error().reason, kOfferLimit);
  EXPECT_EQ(limit.error().message, "the offer exceeds its entry policy");
  EXPECT_TRUE(ManifestVerifier::create(offer(5, 0), 5));
  // Without a policy the index still bounds a declared count.
  auto beyond = ManifestVerifier::create(offer(PositionIndex::kMaxPositions + 1, 0), kNoEntryLimit);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().reason, kOfferLimit);

  // The bytes held are counted before an entry is kept: the one that would
  // pass the limit is refused, and nothing past it is held.
  const std::uint64_t max_held = 64 << 10;
  auto bounded = ManifestVerifier::create(offer(1000, 0), kNoEntryLimit, max_held);
  ASSERT_TRUE(bounded);
  base::Result<void, TransferError> r;
  int kept = 0;
  for (; kept < 1000 && r; ++kept) {
    auto e = entry("f" + std::to_string(kept), "", "n" + std::to_string(kept), 1);
    e.mime_type.assign(4000, 'm');
    base::BytesMut b;
    encode_manifest_entry(e, b);
    r = bounded->push(b.span());
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, rpc::RpcCode::ResourceExhausted);
  EXPECT_EQ(r.error().reason, kOfferLimit);
  EXPECT_EQ(r.error().message, "the offer exceeds its entry policy");
  EXPECT_LE(bounded->held_bytes(), max_held);
  EXPECT_GT(bounded->held_bytes() + 5000, max_held);
  EXPECT_EQ(bounded->accepted_entries(), static_cast<std::uint64_t>(kept - 1));
}

TEST(FileManifest, EntryRules) {
  const std::string kInvalid = "an entry has an invalid id, parent, name or type";
  constexpr std::uint64_t kHalf = 9223372036854775808ull;
  struct Case {
    const char* what;
    std::vector<pb::FileEntry> entries;
    std::uint64_t total;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"name of 255 bytes", {entry("1", "", std::string(255, 'n'), 1)}, 0, ""},
      {"name of 256 bytes", {entry("1", "", std::string(256, 'n'), 1)}, 0, kInvalid},
      {"85 three-byte characters and one byte", {entry("1", "", std::string(85 * 3, 'x') + "y", 1)}, 0, kInvalid},
      {"three dots, a leading dot, a backslash",
       {entry("1", "", "...", 1), entry("2", "", ".hidden", 1), entry("3", "", "a\\b:c", 1)}, 0, ""},
      {"dot", {entry("1", "", ".", 2)}, 0, kInvalid},
      {"dot dot", {entry("1", "", "..", 2)}, 0, kInvalid},
      {"slash", {entry("1", "", "a/b", 1)}, 0, kInvalid},
      {"nul", {entry("1", "", std::string("a\0b", 3), 1)}, 0, kInvalid},
      {"empty id", {entry("", "", "a", 1)}, 0, kInvalid},
      {"repeated id", {entry("1", "", "a", 1), entry("1", "", "b", 1)}, 0, kInvalid},
      {"same name under different parents",
       {entry("1", "", "d", 2), entry("2", "", "e", 2), entry("3", "1", "x", 1), entry("4", "2", "x", 1)}, 0, ""},
      {"same name under one parent", {entry("1", "", "d", 2), entry("2", "1", "x", 1), entry("3", "1", "x", 2)}, 0,
       kInvalid},
      {"same name at the top", {entry("1", "", "x", 1), entry("2", "", "x", 1)}, 0, kInvalid},
      {"child before its parent", {entry("2", "1", "x", 1), entry("1", "", "d", 2)}, 0, kInvalid},
      {"parent is a regular file", {entry("1", "", "f", 1), entry("2", "1", "x", 1)}, 0, kInvalid},
      {"directory with a size", {entry("1", "", "d", 2, 1)}, 1, kInvalid},
      {"empty regular file", {entry("1", "", "f", 1, 0)}, 0, ""},
      {"type 0", {entry("1", "", "f", 0)}, 0, kInvalid},
      {"type 3", {entry("1", "", "f", 3)}, 0, kInvalid},
      {"type 4", {entry("1", "", "f", 4)}, 0, "the entry type is invalid"},
      {"negative type", {entry("1", "", "f", -1)}, 0, "the entry type is invalid"},
      {"sizes overflow", {entry("1", "", "a", 1, kHalf), entry("2", "", "b", 1, kHalf)}, UINT64_MAX,
       "the file sizes overflow"},
      {"total exceeded", {entry("1", "", "a", 1, 5), entry("2", "", "b", 1, 6)}, 10,
       "the manifest exceeds the declared total size"},
      {"total not reached", {entry("1", "", "a", 1, 5)}, 6, "the manifest count or total size differs from the offer"},
  };
  for (const auto& c : cases) {
    auto m = FileManifest::build(offer(c.entries.size(), c.total), c.entries, kNoEntryLimit);
    if (c.message.empty()) {
      EXPECT_TRUE(m) << c.what << ": " << m.error().message;
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().message, c.message) << c.what;
    }
  }
  auto more = FileManifest::build(offer(1, 0), {entry("1", "", "a", 1), entry("2", "", "b", 1)}, kNoEntryLimit);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().message, "the manifest has more entries than declared");
}

// Records read straight from their bytes get the verdict that decoding them
// with FileEntry::decode and checking the entry gives: the same failure
// text, or the same entry taken. Each record follows a directory (id "D")
// and is read where it can be read in place and where it cannot: gathered
// from a small push, byte by byte, inside a large push with records after
// it, and at the very end of a large push.
TEST(ManifestVerifier, RecordsReadInPlaceGetTheVerdictOfTheirDecodedEntries) {
  const Bytes id = field(0x0a, "i");
  const Bytes under_d = field(0x12, "D");
  const Bytes file = varint_field(0x20, 1);
  struct Case {
    const char* what;
    Bytes body;
    std::uint64_t total = UINT64_MAX;  // of the offer
  };
  const std::vector<Case> cases = {
      {"a file", encoded("i", "D", "a.txt", 1, 300, "text/plain")},
      {"a directory at the top", encoded("i", "", "sub", 2)},
      {"a name of 127 bytes", encoded("i", "D", std::string(127, 'n'), 1)},
      {"a name of 128 bytes", encoded("i", "D", std::string(128, 'n'), 1)},
      {"a name of 255 bytes", encoded("i", "D", std::string(255, 'n'), 1)},
      {"an id of 127 bytes", encoded(std::string(127, 'i'), "D", "n", 1)},
      {"an id of 128 bytes", encoded(std::string(128, 'i'), "D", "n", 1)},
      {"texts of 32 bytes", encoded("i", "D", std::string(26, 'n'), 1, 5)},
      {"texts of 33 bytes", encoded("i", "D", std::string(27, 'n'), 1, 5)},
      {"texts of 64 bytes", encoded("i", "D", std::string(58, 'n'), 1, 5)},
      {"texts of 65 bytes", encoded("i", "D", std::string(59, 'n'), 1, 5)},
      {"a slash first", encoded("i", "D", "/abcdefghijklmno", 1)},
      {"a slash at byte 8", encoded("i", "D", "abcdefg/", 1)},
      {"a slash at byte 9", encoded("i", "D", "abcdefgh/", 1)},
      {"a slash last of 16", encoded("i", "D", "abcdefghijklmno/", 1)},
      {"a slash in a long name", encoded("i", "D", std::string(40, 'n') + "/" + std::string(40, 'n'), 1)},
      {"a nul last of 3", encoded("i", "D", std::string("ab\0", 3), 1)},
      {"a nul in a long name", encoded("i", "D", std::string(20, 'n') + std::string(1, '\0') + "n", 1)},
      {"dot", encoded("i", "D", ".", 2)},
      {"dot dot", encoded("i", "D", "..", 2)},
      {"dot a", encoded("i", "D", ".a", 1)},
      {"a dot", encoded("i", "D", "a.", 1)},
      {"three dots", encoded("i", "D", "...", 1)},
      {"a name in UTF-8", encoded("i", "D", "caf\xc3\xa9", 1)},
      {"a name not in UTF-8", id + under_d + field(0x1a, "caf\xe9") + file},
      {"an id not in UTF-8", field(0x0a, "\xff") + under_d + field(0x1a, "n") + file},
      {"a parent not in UTF-8", id + field(0x12, "\xff") + field(0x1a, "n") + file},
      {"a media type in UTF-8", encoded("i", "D", "n", 1, 0, "text/\xc3\xa9")},
      {"a media type not in UTF-8", id + under_d + field(0x1a, "n") + file + field(0x32, "\xe9")},
      {"an empty media type written out", id + under_d + field(0x1a, "n") + file + field(0x32, "")},
      {"an empty id", field(0x0a, "") + under_d + field(0x1a, "n") + file},
      {"no id", under_d + field(0x1a, "n") + file},
      {"an empty parent written out", id + field(0x12, "") + field(0x1a, "n") + file},
      {"an unknown parent", encoded("i", "X", "n", 1)},
      {"the directory itself again", encoded("D", "", "n", 2)},
      {"a name the directory has", encoded("i", "", "d", 1)},
      {"no name", id + under_d + file},
      {"an empty name written out", id + under_d + field(0x1a, "") + file},
      {"no type", id + under_d + field(0x1a, "n")},
      {"type 0 written out", id + under_d + field(0x1a, "n") + varint_field(0x20, 0)},
      {"type 3", encoded("i", "D", "n", 3)},
      {"type 4", encoded("i", "D", "n", 4)},
      {"a negative type", encoded("i", "D", "n", -1)},
      {"a directory with a size", encoded("i", "D", "n", 2, 1)},
      {"a directory with size 0 written out", id + under_d + field(0x1a, "n") + varint_field(0x20, 2) +
                                                  varint_field(0x28, 0)},
      {"a size of 8 bytes", encoded("i", "D", "n", 1, (1ull << 56) - 1)},
      {"a size of 9 bytes", encoded("i", "D", "n", 1, 1ull << 56)},
      {"a size of 2 bytes for 1", id + under_d + field(0x1a, "n") + file + Bytes{0x28, 0x81, 0x00}},
      {"a size running past the record", id + under_d + field(0x1a, "n") + file + Bytes{0x28, 0x80}},
      {"a size above the total", encoded("i", "D", "n", 1, 301), 300},
      {"a size of the total", encoded("i", "D", "n", 1, 300), 300},
      {"the name twice", id + under_d + field(0x1a, "n") + file + field(0x1a, "m")},
      {"the name before the id", field(0x1a, "n") + id + under_d + file},
      {"an unknown field at the end", encoded("i", "D", "n", 1, 5) + varint_field(0x38, 1)},
      {"a name's length past the record", id + under_d + Bytes{0x1a, 0x05, 'a'}},
  };
  // Fillers at the top, more than a small push holds, which nothing above
  // collides with.
  constexpr int kFillers = 400;
  Bytes fillers;
  for (int i = 0; i < kFillers; ++i) {
    fillers = fillers + framed(encoded("F" + std::to_string(i), "", "f" + std::to_string(i), 1));
  }
  const Bytes directory = framed(encoded("D", "", "d", 2));
  for (const auto& c : cases) {
    // The reference: FileEntry::decode and the checks of one entry.
    auto reference = ManifestVerifier::create(offer(kFillers + 2, c.total), kNoEntryLimit);
    ASSERT_TRUE(reference->accept_entry(*pb::FileEntry::decode(std::span(directory).subspan(1))));
    std::string want = "a manifest entry does not decode";
    if (auto decoded = pb::FileEntry::decode(c.body)) {
      auto accepted = reference->accept_entry(*decoded);
      want = accepted ? "" : accepted.error().message;
    }
    const Bytes record = framed(c.body);
    struct Layout {
      const char* what;
      Bytes bytes;
      std::vector<std::size_t> cuts;
    };
    const std::vector<Layout> layouts = {
        {"small push", directory + record, {}},
        {"byte by byte", directory + record, std::vector<std::size_t>(directory.size() + record.size(), 1)},
        {"inside a large push", directory + record + fillers, {}},
        {"last in a large push", fillers + directory + record, {}},
    };
    for (const auto& l : layouts) {
      auto v = ManifestVerifier::create(offer(kFillers + 2, c.total), kNoEntryLimit);
      base::Result<void, TransferError> pushed;
      std::size_t at = 0;
      for (std::size_t n : l.cuts) {
        if (!(pushed = v->push(std::span(l.bytes).subspan(at, n)))) break;
        at += n;
      }
      if (pushed && at < l.bytes.size()) pushed = v->push(std::span(l.bytes).subspan(at));
      EXPECT_EQ(pushed ? "" : pushed.error().message, want) << c.what << ", " << l.what;
      if (!pushed || !want.empty()) continue;
      // The entry taken is the one decoded, under the directory.
      const auto taken = v->accepted();
      const auto expected = reference->accepted()[1];
      const bool found = std::any_of(taken.begin(), taken.end(), [&](const ManifestEntry& e) { return e == expected; });
      EXPECT_TRUE(found) << c.what << ", " << l.what;
    }
  }
}

// Names are checked per directory whatever the order: grouped, depth first
// (back to a directory after one below it), and orders that come back to a
// directory left for another branch, after which one index serves every
// name, those before the change of order and those after.
TEST(FileManifest, NamesAreUniquePerDirectoryInAnyOrder) {
  const std::string kInvalid = "an entry has an invalid id, parent, name or type";
  // d1 { d2 { f3 } }: the last entry goes back to d1 with `name`.
  const auto back_to_d1 = [](std::string name) {
    return std::vector<pb::FileEntry>{entry("1", "", "d", 2), entry("2", "1", "a", 2), entry("3", "2", "x", 1),
                                      entry("4", "1", std::move(name), 1)};
  };
  // d1, d2 at the top; d1 takes x, d2 takes y, then d1 takes entries again.
  const auto across = [](std::vector<pb::FileEntry> more) {
    std::vector<pb::FileEntry> e = {entry("1", "", "d1", 2), entry("2", "", "d2", 2), entry("3", "1", "x", 1),
                                    entry("4", "2", "y", 1)};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  };
  // d1 with many files, then d2 with a few, then `last`.
  const auto large = [](pb::FileEntry last) {
    std::vector<pb::FileEntry> e = {entry("d1", "", "d1", 2)};
    for (int i = 0; i < 3000; ++i) e.push_back(entry("a" + std::to_string(i), "d1", "n" + std::to_string(i), 1));
    e.push_back(entry("d2", "", "d2", 2));
    for (int i = 0; i < 3; ++i) e.push_back(entry("b" + std::to_string(i), "d2", "n" + std::to_string(i), 1));
    e.push_back(std::move(last));
    return e;
  };
  struct Case {
    const char* what;
    std::vector<pb::FileEntry> entries;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"depth first, a new name", back_to_d1("b"), true},
      {"depth first, the name of the directory below", back_to_d1("a"), false},
      {"depth first, a name only the directory below has", back_to_d1("x"), true},
      {"back at the top after two levels", {entry("1", "", "d", 2), entry("2", "1", "e", 2), entry("3", "2", "f", 1),
                                            entry("4", "", "d", 1)}, false},
      {"across, new names", across({entry("5", "1", "z", 1), entry("6", "2", "z", 1), entry("7", "", "z", 1)}), true},
      {"across, a name from before", across({entry("5", "1", "x", 1)}), false},
      {"across, a name from after", across({entry("5", "1", "z", 1), entry("6", "2", "x", 1), entry("7", "1", "z", 1)}),
       false},
      {"across, at the top", across({entry("5", "1", "z", 1), entry("6", "", "d2", 1)}), false},
      {"a large directory, its first name again", large(entry("c", "d2", "n0", 1)), false},
      {"a large directory, a new name after it", large(entry("c", "d2", "n3", 1)), true},
      {"a large directory, back to it", large(entry("c", "d1", "n2999", 1)), false},
  };
  for (const auto& c : cases) {
    auto m = FileManifest::build(offer(c.entries.size(), 0), c.entries, kNoEntryLimit);
    if (c.accepted) {
      EXPECT_TRUE(m) << c.what << ": " << m.error().message;
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().message, kInvalid) << c.what;
    }
  }
}

// d1 { f2, d3 { f4 } }, f5
FileManifest tree() {
  return *FileManifest::build(offer(5, 3),
                              {entry("1", "", "d", 2), entry("2", "1", "f", 1, 1), entry("3", "1", "e", 2),
                               entry("4", "3", "g", 1, 1), entry("5", "", "h", 1, 1)},
                              kNoEntryLimit);
}

TEST(FileManifest, ChoiceWidensToEverythingBelowAChosenDirectory) {
  const FileManifest m = tree();
  const std::vector<std::pair<std::vector<std::string>, FileIdSet>> cases = {
      {{"1"}, {"1", "2", "3", "4"}},
      {{"3", "5", "3"}, {"3", "4", "5"}},
      {{"2"}, {"2"}},
  };
  for (const auto& [chosen, expected] : cases) {
    auto covered = check_file_choice(m, chosen);
    ASSERT_TRUE(covered);
    EXPECT_EQ(*covered, expected);
  }
  auto unknown = check_file_choice(m, std::vector<std::string>{"2", "9", "4"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, rpc::RpcCode::NotFound);
  EXPECT_EQ(unknown.error().reason, kNotOffered);
  auto empty = check_file_choice(m, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().reason, kSelectionEmpty);
  EXPECT_EQ(empty.error().message, "no file was chosen");
}

TEST(FileManifest, BindingAnIdentitySharesTheEntries) {
  const FileManifest m = tree();
  auto bound = bind_offer_identity(m, "upload-7");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->offer().transfer_id, "upload-7");
  EXPECT_EQ(bound->offer().total_size_bytes, 3u);
  EXPECT_EQ(bound->offer().entry_count, 5u);
  EXPECT_EQ(bound->entries().records().data(), m.entries().records().data());
  EXPECT_EQ(m.offer().transfer_id, "t1");
  auto none = bind_offer_identity(m, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the offer has no identity");
}

// Regular files of size 0 whose records add up to exactly `target` bytes
// (at least about 2000).
FileManifest manifest_of_encoded_size(std::size_t target) {
  auto record_size = [](const pb::FileEntry& e) {
    base::BytesMut b;
    encode_manifest_entry(e, b);
    return b.size();
  };
  std::vector<pb::FileEntry> entries;
  std::size_t total = 0;
  for (;;) {
    auto e = entry(std::to_string(entries.size() + 1), "", "n" + std::to_string(entries.size()), 1);
    if (target - total > 3000) {
      e.mime_type.assign(1000, 'm');
    } else {
      while (record_size(e) < target - total) e.mime_type.push_back('m');
    }
    total += record_size(e);
    entries.push_back(std::move(e));
    if (total >= target) break;
  }
  EXPECT_EQ(total, target);
  return *FileManifest::build(offer(entries.size(), 0), std::move(entries), kNoEntryLimit);
}

TEST(ManifestChunks, FullChunksAndTheRestReadBackAsTheManifest) {
  for (auto [size, chunk_sizes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {43, {43}}, {262144, {262144}}, {262145, {262144, 1}}}) {
    const FileManifest m = size == 43 ? *verify(offer(2, 300), kExample, {}) : manifest_of_encoded_size(size);
    ManifestChunks chunks(m);
    Bytes all;
    std::vector<std::size_t> got;
    while (auto c = chunks.next()) {
      got.push_back(c->size());
      all.insert(all.end(), c->begin(), c->end());
    }
    EXPECT_EQ(got, chunk_sizes);
    if (size == 43) EXPECT_EQ(all, kExample);
    // As sent, and in cuts of 7 bytes that cut two-byte lengths apart.
    for (auto cuts : {std::vector<std::size_t>(chunk_sizes.begin(), chunk_sizes.end() - 1),
                        std::vector<std::size_t>(all.size() / 7, 7)}) {
      auto again = verify(m.offer(), all, cuts);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(again->entries(), m.entries());
    }
  }
}

// Ids that share the words the hash takes from some of their bytes,
// whatever the words are, still spread over the index: the hash's starting
// value (an unseeded hash gave every such id the same value), and the
// constant the words were once mixed with, which made one factor of the
// product zero for any id that began with it (or held it in its blocks of
// 16 bytes), so a peer could make each lookup walk all its ids.
TEST(EntryTable, IdHashesSpreadWhateverWordsTheIdsShare) {
  constexpr std::uint32_t kLow = 0xa0b428db;
  constexpr std::uint32_t kHigh = 0xe7037ed1;
  struct Case {
    std::size_t size;
    // The shared 4-byte words, by their place in 4-byte steps.
    std::vector<std::pair<std::size_t, std::uint32_t>> shared;
  };
  std::vector<Case> cases;
  for (const std::uint64_t word : {0xa0761d6478bd642full, 0ull, ~0ull}) {
    cases.push_back({16, {{1, static_cast<std::uint32_t>(word)}, {3, static_cast<std::uint32_t>(word >> 32)}}});
  }
  cases.push_back({16, {{0, kHigh}, {2, kLow}}});
  cases.push_back({16, {{0, kLow}, {1, kHigh}}});
  cases.push_back({32, {{0, kLow}, {1, kHigh}, {4, kLow}, {5, kHigh}}});
  for (const auto& c : cases) {
    std::unordered_set<std::size_t> hashes;
    constexpr std::uint32_t kIds = 1000;
    for (std::uint32_t n = 0; n < kIds; ++n) {
      std::vector<char> id(c.size);
      for (std::size_t at = 0; at < c.size / 4; ++at) {
        std::uint32_t word = n * 0x9e3779b9u + static_cast<std::uint32_t>(at);
        for (const auto& [place, value] : c.shared) {
          if (place == at) word = value;
        }
        std::memcpy(id.data() + 4 * at, &word, 4);
      }
      hashes.insert(EntryTable::id_hash(std::string_view(id.data(), id.size())));
    }
    EXPECT_GT(hashes.size(), kIds - 10) << c.size << " bytes, first shared word " << std::hex
                                        << c.shared[0].second;
  }
}

}  // namespace
}  // namespace virtualdesktop::filetransfer
