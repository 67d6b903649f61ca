#pragma once

// Hand-written rules of the data channel: what the client answers to a
// request of the agent, and the checks on the shape of an answer it reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"

namespace norla::proto::datatransfer {

namespace v1 = ::marquen::norla::virtualdesktop::datatransfer::v1;
using FileTransferOffer = ::marquen::norla::filetransfer::v1::FileTransferOffer;

// Waits of a reader: for the first part, and between parts after it.
inline constexpr std::chrono::seconds kDataPartWait{30};

// The part the client sends first once it has taken up a request.
v1::DataResponse pending_part();
// The answer's error when reading a format failed (code 13).
v1::DataResponse format_unreadable_error();
// The answer's error when the named offer holds no files (code 5).
v1::DataResponse no_files_error();
// The answer's error to a request that names no format, or files false (code 3).
v1::DataResponse formats_only_error();

// What an agent's request asks the client to read.
struct ReadFormat {
  std::string mime_type;
};
struct ReadFiles {};
// nullopt: the request is answered with formats_only_error().
std::optional<std::variant<ReadFormat, ReadFiles>> requested_read(const v1::DataRequest& request);

// Why an answer was not taken. `status` is set when the other side sent an
// error part.
struct DataReadFailure {
  std::string text;
  std::optional<::google::rpc::Status> status;
};

// Checks the parts of one answer as they arrive and collects its result.
class DataAnswerReader {
 public:
  enum class Kind { format, files };
  // `max_bytes` bounds a format's declared length.
  DataAnswerReader(Kind kind, std::uint64_t max_bytes);
  ~DataAnswerReader();
  DataAnswerReader(DataAnswerReader&&) noexcept;
  DataAnswerReader& operator=(DataAnswerReader&&) noexcept;

  // How long to wait for the next part; nullopt right after a pending part,
  // when the answer may take as long as it needs.
  std::optional<std::chrono::seconds> next_wait() const;

  using Answer = std::variant<base::Bytes, FileTransferOffer>;
  // One decoded part: nullopt while the answer goes on, the answer once it
  // is complete, or why it failed. Feed nothing after the end or a failure.
  base::Result<std::optional<Answer>, DataReadFailure> feed(const v1::DataResponse& part);

 private:
  struct Digest;
  Kind kind_;
  std::uint64_t max_bytes_;
  bool waiting_after_pending_ = false;
  bool started_ = false;
  std::uint64_t length_ = 0;
  base::BytesMut received_;
  std::unique_ptr<Digest> digest_;
};

}  // namespace norla::proto::datatransfer
