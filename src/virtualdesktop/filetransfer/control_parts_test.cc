/*
 * Checks the splitting of control messages into parts and their joining again, mostly by exact
 * byte counts and exact error texts. Small builders make messages and a matching manifest; split()
 * and split_failure() drive a splitter until it gives nothing more or fails, and the join tests
 * feed parts to a ControlPartJoiner by hand. The joiner keeps state between calls, so the order of
 * the calls within a test matters. Time is passed in as plain values, so expiry is tested without
 * waiting.
 */
#include "virtualdesktop/filetransfer/control_parts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace virtualdesktop::filetransfer {
namespace {

using Msg = pb::FileTransferMessage;
using Clock = base::Clock;

// Zero padding keeps ids below 1,000,000 at six bytes, which the size sums in the tests rely on.
// ids(3, 2) gives "000003" and "000004"; a count of 0 gives an empty list.
std::vector<std::string> ids(std::size_t from, std::size_t count) {
  std::vector<std::string> out;
  char buf[16];
  for (std::size_t i = from; i < from + count; ++i) {
    std::snprintf(buf, sizeof buf, "%06zu", i);
    out.emplace_back(buf);
  }
  return out;
}

// Regular files with the six-digit ids 0 .. count-1, under transfer "upload-1".
FileManifest manifest(std::size_t count, std::string transfer = "upload-1") {
  std::vector<pb::FileEntry> entries;
  for (auto& id : ids(0, count)) {
    pb::FileEntry e;
    // The name is copied before the id is moved from on the next line; swapping the two would
    // leave the name with a moved-from string.
    e.name = id;
    e.file_id = std::move(id);
    e.type = pb::FileEntryType::File;
    entries.push_back(std::move(e));
  }
  pb::FileTransferOffer o;
  o.transfer_id = std::move(transfer);
  o.entry_count = count;
  return *FileManifest::build(std::move(o), std::move(entries), kNoEntryLimit);
}

// Builds the unsplit form: the last part flag is set and the index stays at its default of 0. That
// is also the form a finished join must give back.
Msg result(std::vector<std::string> file_ids, std::vector<std::string> skipped = {},
           std::optional<::google::rpc::norla_pb::Status> error = std::nullopt) {
  Msg m;
  auto& r = m.set_result();
  r.transfer_id = "upload-1";
  r.file_ids = std::move(file_ids);
  r.skipped_file_ids = std::move(skipped);
  r.error = std::move(error);
  r.last_part = true;
  return m;
}

Msg request(std::uint64_t request_id, std::uint64_t index, bool last, std::vector<std::string> file_ids,
            bool clipboard = false) {
  Msg m;
  auto& r = m.set_request();
  r.request_id = request_id;
  r.transfer_id = "upload-1";
  r.file_ids = std::move(file_ids);
  r.clipboard = clipboard;
  r.part_index = index;
  r.last_part = last;
  return m;
}

Msg response(std::uint64_t request_id, std::uint64_t index, bool last, std::vector<std::string> file_ids) {
  Msg m;
  auto& r = m.set_response();
  r.request_id = request_id;
  r.transfer_id = "upload-1";
  r.file_ids = std::move(file_ids);
  r.part_index = index;
  r.last_part = last;
  return m;
}

// Overrides the stamp of a whole result, so that a test can hand the joiner a chosen part without
// running the splitter.
Msg result_part(std::uint64_t index, bool last, std::vector<std::string> file_ids) {
  Msg m = result(std::move(file_ids));
  m.result()->part_index = index;
  m.result()->last_part = last;
  return m;
}

::google::rpc::norla_pb::Status failure() {
  ::google::rpc::norla_pb::Status s;
  s.code = 10;
  s.message = "the file changed since it was offered";
  return s;
}

std::vector<Msg> split(Msg message) {
  // The ids must be taken out before the message is moved into the splitter, which expects a
  // message without ids and the items beside it.
  auto items = take_part_file_ids(message);
  ControlPartSplitter splitter(std::move(message), std::move(items));
  std::vector<Msg> parts;
  for (;;) {
    auto part = split_control_message(splitter);
    EXPECT_TRUE(part) << part.error().message;
    // A failed EXPECT does not leave the function, so a failure must end the loop here as well as
    // the normal end of the message.
    if (!part || !*part) break;
    EXPECT_LE(control_message_size(**part), kMaxControlPartBytes);
    parts.push_back(std::move(**part));
  }
  return parts;
}

// Returns the text of the first failure and discards the parts given before it. An empty string
// means that the whole message could be split, so a comparison with an expected text then fails.
std::string split_failure(Msg message) {
  auto items = take_part_file_ids(message);
  ControlPartSplitter splitter(std::move(message), std::move(items));
  for (;;) {
    auto part = split_control_message(splitter);
    if (!part) {
      EXPECT_FALSE(split_control_message(splitter).value().has_value());  // finished after a failure
      return part.error().message;
    }
    if (!*part) return "";
  }
}

// The result's (part index, last, file ids, skipped ids, error set) per part.
struct Shape {
  std::uint64_t index;
  bool last;
  std::size_t files;
  std::size_t skipped;
  bool error;
  friend bool operator==(const Shape&, const Shape&) = default;
};
std::vector<Shape> shapes(const std::vector<Msg>& parts) {
  std::vector<Shape> out;
  for (const auto& p : parts) {
    const auto& r = *p.result();
    out.push_back({r.part_index, r.last_part, r.file_ids.size(), r.skipped_file_ids.size(), r.error.has_value()});
  }
  return out;
}

TEST(ControlParts, ResultsAreCutAtThePartLimit) {
  // 32,766 six-byte ids under "upload-1" encode to exactly 262,144 bytes.
  EXPECT_EQ(control_message_size(result(ids(0, 32766))), 262144u);
  // An error travels in the last part, so ids that fill a part push it into a further part without
  // ids. With 3 file ids, the first part has room for 32,763 skipped ones. The second holds
  // 32,766, since its index takes the 2 bytes that the last part flag would, and 70,000 - 32,763 -
  // 32,766 = 4,471 remain. A message without ids still makes one part.
  const std::vector<std::pair<Msg, std::vector<Shape>>> cases = {
      {result(ids(0, 32766)), {{0, true, 32766, 0, false}}},
      {result(ids(0, 32767)), {{0, false, 32766, 0, false}, {1, true, 1, 0, false}}},
      {result(ids(0, 32766), {}, failure()), {{0, false, 32766, 0, false}, {1, true, 0, 0, true}}},
      {result(ids(0, 3), ids(3, 70000)),
       {{0, false, 3, 32763, false}, {1, false, 0, 32766, false}, {2, true, 0, 4471, false}}},
      {result({}), {{0, true, 0, 0, false}}},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(shapes(split(message)), expected);
  }
}

TEST(ControlParts, SplitThenJoinGivesTheMessageBack) {
  // The manifest must know all 70,003 ids in the result, as the joiner refuses a part that names
  // an unknown one.
  const FileManifest m = manifest(70003);
  ControlPartJoiner joiner;
  const Msg original = result(ids(0, 3), ids(3, 70000), failure());
  auto parts = split(original);
  ASSERT_EQ(parts.size(), 3u);
  const Clock::time_point now{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto joined = join_control_parts(joiner, parts[i], &m, now);
    ASSERT_TRUE(joined) << joined.error().message;
    if (i + 1 < parts.size()) {
      EXPECT_FALSE(joined->has_value());
      EXPECT_EQ(joiner.pending(), 1u);
    } else {
      ASSERT_TRUE(joined->has_value());
      // The joined message must show no trace of the split: its index is 0 although the final part
      // came with index 2, and the error comes from that final part alone.
      Msg expected = original;
      expected.result()->part_index = 0;
      EXPECT_EQ(**joined, expected);
      EXPECT_EQ(joiner.pending(), 0u);
    }
  }
}

TEST(ControlParts, OneLongId) {
  // One id of n bytes under transfer "t" makes a last part of n + 13 bytes.
  auto one = [](std::size_t n) {
    Msg m = result({std::string(n, 'x')});
    m.result()->transfer_id = "t";
    return m;
  };
  EXPECT_EQ(control_message_size(one(262131)), 262144u);
  EXPECT_EQ(shapes(split(one(262131))), (std::vector<Shape>{{0, true, 1, 0, false}}));
  // As a last part these would take 262,145 and 262,146 bytes. Without the last part flag they are
  // 2 bytes shorter and fit, so an empty part follows to mark the end.
  for (std::size_t n : {262132, 262133}) {
    EXPECT_EQ(shapes(split(one(n))), (std::vector<Shape>{{0, false, 1, 0, false}, {1, true, 0, 0, false}}));
  }
  // Even without the flag this takes 262,134 + 11 = 262,145 bytes, one over the limit, and an id
  // is not divided between parts.
  EXPECT_EQ(split_failure(one(262134)), "a file id cannot fit one control part");
}

TEST(ControlParts, WholeMessages) {
  // A cancel with a transfer id of 262,136 bytes is exactly one part.
  auto cancel = [](std::size_t n) {
    Msg m;
    m.set_cancel().transfer_id.assign(n, 't');
    return m;
  };
  ASSERT_EQ(control_message_size(cancel(262136)), 262144u);
  auto parts = split(cancel(262136));
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], cancel(262136));
  EXPECT_EQ(split_failure(cancel(262137)), "the control message exceeds one part");

  Msg big_offer;
  // The transfer id alone fills the limit, so its tags and lengths take the offer over it.
  big_offer.set_offer().transfer_id.assign(262144, 'o');
  EXPECT_EQ(split_failure(big_offer), "the control message exceeds one part");

  // The input has its last part flag unset, but the splitter sets the stamp itself, so the single
  // part comes out as the last.
  auto req = split(request(3, 0, false, {}));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0], request(3, 0, true, {}));
}

TEST(ControlParts, JoinRefusals) {
  const FileManifest m = manifest(10);
  // Holds the same ids as the first manifest, so a refusal with it can come only from the
  // differing transfer id.
  const FileManifest other = manifest(10, "upload-2");
  const Clock::time_point now{};
  // This id is also absent from the manifest; the expected message shows that the size is checked
  // before the ids.
  Msg oversize = request(1, 0, true, {std::string(262144, 'x')});
  Msg early_error = response(7, 0, false, ids(0, 1));
  // The index 0 would also be out of order after the first part. The expected message shows that
  // the error is checked earlier, and this refusal leaves the pending message in place.
  early_error.response()->error = failure();
  struct Case {
    const char* what;
    std::vector<Msg> parts;  // all but the last are accepted
    const FileManifest* manifest;
    rpc::RpcCode code;
    std::string message;
    std::size_t pending_after;
  };
  // A gap, a changed header or a repeated id in a later part drops the pending message, so the
  // count returns to 0. File ids and skipped ids count as one set when repeats are looked for.
  const std::vector<Case> cases = {
      {"oversize", {oversize}, &m, rpc::RpcCode::InvalidArgument, "the control part exceeds its message limit", 0},
      {"no manifest", {request(1, 0, true, ids(0, 1))}, nullptr, rpc::RpcCode::NotFound,
       "the part has no known manifest", 0},
      {"another transfer's manifest", {request(1, 0, true, ids(0, 1))}, &other, rpc::RpcCode::NotFound,
       "the part has no known manifest", 0},
      {"gap", {request(1, 0, false, ids(0, 1)), request(1, 2, true, ids(1, 1))}, &m,
       rpc::RpcCode::InvalidArgument, "the part order or request header changed", 0},
      {"first part with index 1", {request(1, 1, true, ids(0, 1))}, &m, rpc::RpcCode::InvalidArgument,
       "the part order or request header changed", 0},
      {"clipboard flag changed", {request(1, 0, false, ids(0, 1), true), request(1, 1, true, ids(1, 1), false)}, &m,
       rpc::RpcCode::InvalidArgument, "the part order or request header changed", 0},
      {"error before the last part, pending kept", {response(7, 0, false, ids(0, 1)), early_error}, &m,
       rpc::RpcCode::InvalidArgument, "an error appeared before the last part", 1},
      {"unknown id", {request(1, 0, true, {"nope"})}, &m, rpc::RpcCode::InvalidArgument,
       "the part contains an unknown or repeated file id", 0},
      {"repeated in one part", {request(1, 0, true, {"000001", "000001"})}, &m, rpc::RpcCode::InvalidArgument,
       "the part contains an unknown or repeated file id", 0},
      {"repeated across parts", {request(1, 0, false, ids(0, 2)), request(1, 1, true, ids(1, 1))}, &m,
       rpc::RpcCode::InvalidArgument, "the part contains an unknown or repeated file id", 0},
      {"file id repeated as skipped", {result(ids(0, 1), ids(0, 1))}, &m, rpc::RpcCode::InvalidArgument,
       "the part contains an unknown or repeated file id", 0},
  };
  for (const auto& c : cases) {
    // A fresh joiner for each case keeps the pending count free of what earlier cases left behind.
    ControlPartJoiner joiner;
    for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
      ASSERT_TRUE(join_control_parts(joiner, c.parts[i], c.manifest, now)) << c.what;
    }
    auto r = join_control_parts(joiner, c.parts.back(), c.manifest, now);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(joiner.pending(), c.pending_after) << c.what;
  }
}

TEST(ControlParts, KeySpacesAndCancel) {
  const FileManifest m = manifest(10);
  const Clock::time_point now{};
  ControlPartJoiner joiner;
  // The request and the response share the id 7 and the transfer, yet must stay apart; the result
  // is the third pending message.
  ASSERT_TRUE(join_control_parts(joiner, request(7, 0, false, ids(0, 1)), &m, now));
  ASSERT_TRUE(join_control_parts(joiner, response(7, 0, false, ids(1, 1)), &m, now));
  ASSERT_TRUE(join_control_parts(joiner, result_part(0, false, ids(2, 1)), &m, now));
  EXPECT_EQ(joiner.pending(), 3u);

  auto req = join_control_parts(joiner, request(7, 1, true, ids(3, 1)), &m, now);
  ASSERT_TRUE(req && req->has_value());
  // Holds the ids of the two request parts and not "000001", which came with the response of the
  // same number.
  EXPECT_EQ((*req)->request()->file_ids, (std::vector<std::string>{"000000", "000003"}));
  EXPECT_TRUE((*req)->request()->last_part);
  EXPECT_EQ((*req)->request()->part_index, 0u);

  Msg cancel;
  cancel.set_cancel().transfer_id = "upload-1";
  // A cancel needs no manifest. It passes through unchanged and drops what is still pending for
  // its transfer, here the response and the result.
  auto c = join_control_parts(joiner, cancel, nullptr, now);
  ASSERT_TRUE(c && c->has_value());
  EXPECT_EQ(**c, cancel);
  EXPECT_EQ(joiner.pending(), 0u);
}

TEST(ControlParts, JoinerBoundsPendingMessagesInNumberAndTime) {
  const FileManifest m = manifest(10);
  const Clock::time_point t0{};
  ControlPartJoiner joiner(JoinLimits{.max_pending = 3, .part_timeout = std::chrono::seconds(30)});
  for (std::uint64_t id = 0; id < 3; ++id) {
    ASSERT_TRUE(join_control_parts(joiner, request(id, 0, false, ids(0, 1)), &m, t0));
  }
  // At the limit a new message that needs further parts is refused, and none of the pending ones
  // is evicted to make room.
  auto full = join_control_parts(joiner, request(3, 0, false, ids(0, 1)), &m, t0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, rpc::RpcCode::ResourceExhausted);
  EXPECT_EQ(joiner.pending(), 3u);
  // A whole message and the next part of a pending one still pass.
  EXPECT_TRUE(join_control_parts(joiner, request(3, 0, true, ids(0, 1)), &m, t0));
  // This moves the deadline of request 0 from 30 to 50 seconds after t0, while requests 1 and 2
  // keep theirs at 30.
  auto next = join_control_parts(joiner, request(0, 1, false, ids(1, 1)), &m, t0 + std::chrono::seconds(20));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());

  // Each part restarts its message's time; the others expire and their late
  // parts no longer join.
  auto late = join_control_parts(joiner, request(1, 1, true, ids(1, 1)), &m, t0 + std::chrono::seconds(30));
  ASSERT_FALSE(late);
  // The part comes exactly at the deadline, which already counts as expired. With its message
  // gone, it is judged as a first part, and index 1 is then out of order.
  EXPECT_EQ(late.error().message, "the part order or request header changed");
  EXPECT_EQ(joiner.pending(), 1u);
  // One second before the extended deadline, the last part still joins.
  auto kept = join_control_parts(joiner, request(0, 2, true, ids(2, 1)), &m, t0 + std::chrono::seconds(49));
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->request()->file_ids, ids(0, 3));
}

}  // namespace
}  // namespace virtualdesktop::filetransfer
