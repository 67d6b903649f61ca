/*
 * Cuts control messages with long file id lists into parts that fit kMaxControlPartBytes, and puts
 * such parts together again. A sender moves the ids out with take_part_file_ids, builds a splitter
 * from the rest and calls split_control_message until it gives nothing; the splitter remembers the
 * position and the next index. A receiver passes each message to join_control_parts, which gives
 * nothing until the last part arrives and keeps unfinished messages in the joiner. Both sides
 * agree that indexes rise by one and that an error travels only in the last part.
 */
#include "virtualdesktop/filetransfer/control_parts.h"

#include <limits>
#include <utility>

#include "norla/proto/wire.h"

namespace virtualdesktop::filetransfer {

namespace {

using Case = pb::FileTransferMessage::MessageCase;
using rpc::RpcCode;
using Outcome = base::Result<std::optional<pb::FileTransferMessage>, TransferError>;

// No part can follow this index, as adding one would wrap to 0; both directions check for it
// before counting on.
constexpr std::uint64_t kLastIndex = std::numeric_limits<std::uint64_t>::max();

TransferError part_invalid(std::string_view message) {
  return transfer_error(RpcCode::InvalidArgument, kPartInvalid, message);
}

// The kinds that carry file ids and part fields. The others pass through whole.
bool is_cut_kind(Case c) { return c == Case::kRequest || c == Case::kResponse || c == Case::kResult; }

// The encoded length of the message's body (the variant alone).
std::size_t body_size(const pb::FileTransferMessage& m) {
  return std::visit(
      [](const auto& body) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(body)>, std::monostate>) {
          return 0;
        } else {
          return body.encoded_len();
        }
      },
      m.message);
}

// One tag byte, the length as a varint, then the body: a body of 300 bytes takes 1 + 2 + 300 =
// 303.
std::size_t size_with_body(std::size_t body) { return 1 + norla::proto::varint_size(body) + body; }

// What one more id adds to the body, since each list element has its own tag and length: an id of
// 36 bytes costs 1 + 1 + 36 = 38.
std::size_t id_cost(const std::string& id) { return 1 + norla::proto::varint_size(id.size()) + id.size(); }

// The reference points into m, or to an empty static string when no body is set, so it must not
// outlive the message.
const std::string& transfer_id_of(const pb::FileTransferMessage& m) {
  switch (m.message_case()) {
    case Case::kRequest: return m.request()->transfer_id;
    case Case::kResponse: return m.response()->transfer_id;
    case Case::kResult: return m.result()->transfer_id;
    case Case::kCancel: return m.cancel()->transfer_id;
    case Case::kOffer: return m.offer()->transfer_id;
    case Case::kNotSet: break;
  }
  static const std::string none;
  return none;
}

std::uint64_t part_index_of(const pb::FileTransferMessage& m) {
  switch (m.message_case()) {
    case Case::kRequest: return m.request()->part_index;
    case Case::kResponse: return m.response()->part_index;
    case Case::kResult: return m.result()->part_index;
    default: return 0;
  }
}

// A kind without part fields counts as its own last part.
bool last_part_of(const pb::FileTransferMessage& m) {
  switch (m.message_case()) {
    case Case::kRequest: return m.request()->last_part;
    case Case::kResponse: return m.response()->last_part;
    case Case::kResult: return m.result()->last_part;
    default: return true;
  }
}

bool has_error(const pb::FileTransferMessage& m) {
  if (m.has_response()) return m.response()->error.has_value();
  if (m.has_result()) return m.result()->error.has_value();
  return false;
}

}  // namespace

// Gives the ids in list order, the skipped ones of a result after the others, and leaves the lists
// in the message empty.
std::vector<PartItem> take_part_file_ids(pb::FileTransferMessage& message) {
  std::vector<PartItem> items;
  auto take = [&items](std::vector<std::string>& ids, bool skipped) {
    items.reserve(items.size() + ids.size());
    for (auto& id : ids) items.push_back(PartItem{skipped, std::move(id)});
    ids.clear();
  };
  if (auto* r = message.request()) take(r->file_ids, false);
  if (auto* r = message.response()) take(r->file_ids, false);
  if (auto* r = message.result()) {
    take(r->file_ids, false);
    take(r->skipped_file_ids, true);
  }
  return items;
}

std::size_t control_message_size(const pb::FileTransferMessage& message) { return message.encoded_len(); }

void stamp_control_part(pb::FileTransferMessage& message, std::uint64_t part_index, bool last_part,
                        std::vector<std::string> file_ids, std::vector<std::string> skipped_ids) {
  // The ids are moved, which is fine because just one of the branches below runs.
  auto stamp = [&](auto& body) {
    body.part_index = part_index;
    body.last_part = last_part;
    body.file_ids = std::move(file_ids);
  };
  if (auto* r = message.request()) {
    stamp(*r);
  } else if (auto* r = message.response()) {
    stamp(*r);
    // A part that is not the last never carries the error; join_control_parts refuses one that
    // does.
    if (!last_part) r->error.reset();
  } else if (auto* r = message.result()) {
    stamp(*r);
    r->skipped_file_ids = std::move(skipped_ids);
    if (!last_part) r->error.reset();
  }
}

// Ids still in the message would be lost for the cut kinds, because stamping overwrites the lists;
// they belong in items.
ControlPartSplitter::ControlPartSplitter(pb::FileTransferMessage message_without_ids, std::vector<PartItem> items)
    : template_(std::move(message_without_ids)),
      items_(std::move(items)),
      whole_(!is_cut_kind(template_.message_case())) {}

// Gives one part per call, then nothing once finished. A failure also finishes the splitter, so no
// part follows an error.
Outcome split_control_message(ControlPartSplitter& s) {
  if (s.finished_) return std::nullopt;
  if (s.whole_) {
    s.finished_ = true;
    if (control_message_size(s.template_) > kMaxControlPartBytes) {
      return base::make_unexpected(part_invalid("the control message exceeds one part"));
    }
    return std::move(s.template_);
  }
  auto fail = [&s](std::string_view text) -> Outcome {
    s.finished_ = true;
    return base::make_unexpected(part_invalid(text));
  };

  pb::FileTransferMessage base_part = s.template_;
  // Measures the body without ids or error first, so that the loop can add the cost of each id
  // instead of encoding the message again.
  stamp_control_part(base_part, s.next_index_, false, {}, {});
  std::size_t body = body_size(base_part);
  std::vector<std::string> file_ids;
  std::vector<std::string> skipped_ids;
  std::size_t taken = 0;
  while (s.cursor_ < s.items_.size()) {
    PartItem& item = s.items_[s.cursor_];
    const std::size_t grown = body + id_cost(item.id);
    // The cursor has not moved yet, so the id that did not fit opens the next part.
    if (size_with_body(grown) > kMaxControlPartBytes) break;
    (item.skipped ? skipped_ids : file_ids).push_back(std::move(item.id));
    body = grown;
    ++s.cursor_;
    ++taken;
  }
  const bool exhausted = s.cursor_ == s.items_.size();
  // Taking nothing is acceptable only when no ids are left, as with an empty list or a final part
  // that just carries the error.
  if (taken == 0 && !exhausted) return fail("a file id cannot fit one control part");

  pb::FileTransferMessage part = s.template_;
  bool last = false;
  if (exhausted) {
    // The loop sized a part without its error, so the final form has to be measured again. The ids
    // are copied here because they are needed once more if it does not fit.
    stamp_control_part(part, s.next_index_, true, file_ids, skipped_ids);
    last = control_message_size(part) <= kMaxControlPartBytes;
  }
  if (!last) {
    // The final form was too large, or ids remain. In the first case the same ids go out as an
    // ordinary part, and the next call, with no ids left, sends the error in a part of its own.
    part = s.template_;
    stamp_control_part(part, s.next_index_, false, std::move(file_ids), std::move(skipped_ids));
  }
  // A part that is neither last nor carries an id makes no progress, and without this check the
  // calls would never end.
  if ((!last && taken == 0) || control_message_size(part) > kMaxControlPartBytes) {
    return fail("the control header or error cannot fit one part");
  }
  if (last) {
    s.finished_ = true;
    return part;
  }
  if (s.next_index_ == kLastIndex) return fail("the control part index overflowed");
  ++s.next_index_;
  return part;
}

Outcome join_control_parts(ControlPartJoiner& joiner, pb::FileTransferMessage message, const FileManifest* manifest,
                           base::Clock::time_point now) {
  // Expiry has no timer: stale messages are dropped whenever any message comes in, and one whose
  // deadline equals now is already stale.
  std::erase_if(joiner.pending_, [now](const auto& kv) { return kv.second.expires <= now; });

  if (control_message_size(message) > kMaxControlPartBytes) {
    return base::make_unexpected(part_invalid("the control part exceeds its message limit"));
  }
  const Case kind = message.message_case();
  if (kind == Case::kCancel) {
    const std::string& transfer = message.cancel()->transfer_id;
    // A cancel drops the unfinished parts of its transfer and is then passed on to the caller.
    std::erase_if(joiner.pending_,
                  [&transfer](const auto& kv) { return transfer_id_of(kv.second.header) == transfer; });
    return message;
  }
  if (!is_cut_kind(kind)) return message;

  const std::string& transfer_id = transfer_id_of(message);
  // Ids can only be checked against the manifest of the same transfer, so a part without it is
  // refused before anything is stored.
  if (manifest == nullptr || manifest->offer().transfer_id != transfer_id) {
    return base::make_unexpected(
        transfer_error(RpcCode::NotFound, kNotOffered, "the part has no known manifest"));
  }
  const bool last = last_part_of(message);
  if (!last && has_error(message)) {
    return base::make_unexpected(part_invalid("an error appeared before the last part"));
  }

  // The leading number keeps the kinds apart, so a request and a response with the same id do not
  // mix. A result has no request id and is keyed by its transfer.
  ControlPartJoiner::Key key;
  if (const auto* r = message.request()) key = {0, r->request_id, {}};
  if (const auto* r = message.response()) key = {1, r->request_id, {}};
  if (const auto* r = message.result()) key = {2, 0, r->transfer_id};

  ControlPartJoiner::Pending pending;
  bool started_here = true;
  // The entry leaves the map here and returns only at the end, so any failure below discards what
  // was collected so far.
  if (auto node = joiner.pending_.extract(key)) {
    pending = std::move(node.mapped());
    started_here = false;
  } else {
    pending.header = message;
    (void)take_part_file_ids(pending.header);
    // The stored header keeps no ids or error; it serves as the reference for later parts.
    stamp_control_part(pending.header, 0, false, {}, {});
  }

  const std::uint64_t index = part_index_of(message);
  // A repeated, skipped or reordered part shows up as an index other than the expected one.
  bool header_changed = index != pending.expected_index || transfer_id != transfer_id_of(pending.header);
  if (message.has_request() && message.request()->clipboard != pending.header.request()->clipboard) {
    header_changed = true;
  }
  if (header_changed) return base::make_unexpected(part_invalid("the part order or request header changed"));

  for (auto& item : take_part_file_ids(message)) {
    // One set covers both lists, so an id cannot be repeated across parts or be both listed and
    // skipped.
    if (!manifest->entry(item.id) || !pending.seen.insert(item.id).second) {
      return base::make_unexpected(part_invalid("the part contains an unknown or repeated file id"));
    }
    (item.skipped ? pending.skipped_ids : pending.file_ids).push_back(std::move(item.id));
  }

  if (last) {
    // The last part itself becomes the joined message, with all the ids, index 0 and the error it
    // came with. A message sent in a single part takes this path too.
    stamp_control_part(message, 0, true, std::move(pending.file_ids), std::move(pending.skipped_ids));
    return message;
  }
  if (index == kLastIndex) return base::make_unexpected(part_invalid("the control part index overflowed"));
  // Only a newly started message can meet the limit. One being continued was taken out of the map
  // above and merely gets its place back.
  if (started_here && joiner.pending_.size() >= joiner.limits_.max_pending) {
    return base::make_unexpected(transfer_error(RpcCode::ResourceExhausted, kOfferLimit,
                                                "too many control messages await their parts"));
  }
  pending.expected_index = index + 1;
  // Each accepted part restarts the timeout, so it limits the gap between parts and not the total
  // time.
  pending.expires = now + joiner.limits_.part_timeout;
  joiner.pending_.emplace(std::move(key), std::move(pending));
  return std::nullopt;
}

}  // namespace virtualdesktop::filetransfer
