/*
 * Builds the client's short replies on the data channel and checks an incoming answer part by
 * part. A format answer runs from an optional pending part through its length and data to an end
 * part carrying a SHA-256; a files answer is a single file offer after the optional pending. The
 * reader keeps the announced length, the bytes so far and a running digest between calls, so parts
 * must be fed in the order they arrived.
 */
#include "norla/proto/datatransfer/data_helpers.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

namespace norla::proto::datatransfer {

namespace {

// The codes passed in are google.rpc ones: 13 is internal, 5 not found, 3 invalid argument.
v1::DataResponse error_part(std::int32_t code, std::string_view text) {
  ::google::rpc::Status status;
  status.code = code;
  status.message = std::string(text);
  v1::DataResponse part;
  part.set_error(std::move(status));
  return part;
}

// The empty status tells a failed check on this side from an error part sent by the other.
base::unexpected<DataReadFailure> failure(std::string text) {
  return base::make_unexpected(DataReadFailure{std::move(text), std::nullopt});
}

}  // namespace

// A running SHA-256 of the received data bytes.
struct DataAnswerReader::Digest {
  Digest() : ctx(EVP_MD_CTX_new()) {
    ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(std::span<const std::uint8_t> bytes) {
    // Once false, `ok` stays false, so a failed step surfaces in finish() and updates need no
    // check of their own.
    ok = ok && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) == 1;
  }
  // Call once: finalizing ends the context, which would need a new init for more data.
  std::optional<std::array<std::uint8_t, 32>> finish() {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
      return std::nullopt;
    }
    return out;
  }

  EVP_MD_CTX* ctx;
  bool ok = false;
};

v1::DataResponse pending_part() {
  v1::DataResponse part;
  part.set_pending(true);
  return part;
}

v1::DataResponse format_unreadable_error() { return error_part(13, "the format could not be read"); }

v1::DataResponse no_files_error() { return error_part(5, "no copied files were offered"); }

v1::DataResponse formats_only_error() { return error_part(3, "only formats are read here"); }

std::optional<std::variant<ReadFormat, ReadFiles>> requested_read(const v1::DataRequest& request) {
  if (const std::string* mime = request.mime_type()) return ReadFormat{*mime};
  // `files` set to false counts as no request, the same as an empty one.
  if (const bool* files = request.files(); files && *files) return ReadFiles{};
  return std::nullopt;
}

DataAnswerReader::DataAnswerReader(Kind kind, std::uint64_t max_bytes)
    : kind_(kind), max_bytes_(max_bytes), digest_(std::make_unique<Digest>()) {}
// Defined here because unique_ptr needs the complete Digest to destroy it. A moved-from reader
// holds no digest and must not be fed.
DataAnswerReader::~DataAnswerReader() = default;
DataAnswerReader::DataAnswerReader(DataAnswerReader&&) noexcept = default;
DataAnswerReader& DataAnswerReader::operator=(DataAnswerReader&&) noexcept = default;

std::optional<std::chrono::seconds> DataAnswerReader::next_wait() const {
  if (waiting_after_pending_) return std::nullopt;
  return kDataPartWait;
}

base::Result<std::optional<DataAnswerReader::Answer>, DataReadFailure> DataAnswerReader::feed(
    const v1::DataResponse& part) {
  using Case = v1::DataResponse::PartCase;
  bool first = !started_;
  // Checked before any state, so an error part ends the answer at whatever point it comes.
  if (const auto* error = part.error()) {
    return base::make_unexpected(
        DataReadFailure{"the other side failed the read: " + error->message, *error});
  }
  // Pending is accepted once and leaves `started_` false, so the next part still counts as the
  // first. A second pending falls through and fails as a wrong first part.
  if (first && !waiting_after_pending_ && part.part_case() == Case::kPending && *part.pending()) {
    waiting_after_pending_ = true;
    return std::nullopt;
  }
  waiting_after_pending_ = false;
  started_ = true;

  if (kind_ == Kind::files) {
    if (first && part.file_offer()) return Answer{*part.file_offer()};
    return failure("the answer to a files read is not a file offer");
  }

  if (first) {
    const std::uint64_t* length = part.length();
    if (!length) return failure("the answer to a format read does not start with its length");
    // Refused before any data is collected, which keeps `received_` within `max_bytes_`.
    if (*length > max_bytes_) return failure("the format is larger than this read takes");
    length_ = *length;
    return std::nullopt;
  }
  if (const base::Bytes* data = part.data()) {
    // `received_` never exceeds `length_`, so the subtraction cannot wrap. With 10 announced and 8
    // received, a chunk of 3 is more than the 2 left and fails.
    if (data->size() > length_ - received_.size()) return failure("more data came than announced");
    received_.append(std::span(data->data(), data->size()));
    digest_->update(std::span(data->data(), data->size()));
    return std::nullopt;
  }
  if (const v1::DataEnd* end = part.end()) {
    if (received_.size() != length_) return failure("the format ended short of its length");
    auto digest = digest_->finish();
    if (!digest) return failure("the digest of the format could not be computed");
    // The size is compared first, since memcmp reads all 32 bytes of the sent digest.
    if (end->sha256.size() != digest->size() ||
        std::memcmp(end->sha256.data(), digest->data(), digest->size()) != 0) {
      return failure("the digest of the format does not match its data");
    }
    return Answer{std::move(received_).freeze()};
  }
  // Reached by a second length, a late pending, a file offer or a part with nothing set.
  return failure("the answer holds an unexpected part");
}

}  // namespace norla::proto::datatransfer
