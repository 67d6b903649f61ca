#include "desktop/session/portforward/peer_messages.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "norla/proto/portforward/forward_calls.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/framing.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;

namespace {
constexpr std::size_t kReadRoom = norla::proto::portforward::kMaxTcpRead;
// TcpMessage's data is field 1, length-delimited.
constexpr std::uint8_t kDataKey = (1 << 3) | 2;
// In front of the first space: room for any frame's header.
constexpr std::size_t kHeaderRoom = 2 * transport::kMaxVarintLen + 1;

constexpr std::size_t header_size(std::size_t n) {
  return transport::varint_size(1 + transport::varint_size(n) + n) + 1 + transport::varint_size(n);
}
// Between two spaces: exactly the header of a full frame, so that full
// frames lie back to back.
constexpr std::size_t kGap = header_size(kReadRoom);
static_assert(TcpReadFrames::kFullFrame == kGap + kReadRoom);
constexpr std::uint64_t kLeastCredit = transport::kMinReceiveWindow / 4;

constexpr std::size_t buffer_size(std::size_t spaces) { return kHeaderRoom + spaces * kReadRoom + (spaces - 1) * kGap; }

std::shared_ptr<std::uint8_t[]> read_buffer(std::size_t spaces) {
  // Not zeroed: only what a read wrote is ever framed.
  return std::shared_ptr<std::uint8_t[]>(new std::uint8_t[buffer_size(spaces)]);
}

// Writes the header of a frame carrying `n` bytes of data so that it ends
// at `data`; gives the frame's first byte.
std::uint8_t* put_header(std::uint8_t* data, std::size_t n) {
  std::uint8_t header[kHeaderRoom];
  std::size_t h = transport::put_varint(header, 1 + transport::varint_size(n) + n);
  header[h++] = kDataKey;
  h += transport::put_varint(header + h, n);
  std::copy(header, header + h, data - h);
  return data - h;
}
// Pooled buffers kept at most: about the frames one channel window holds.
constexpr std::size_t kPooledBuffers = 4;
}  // namespace

class TcpReadFrames::Pool {
 public:
  ~Pool() {
    for (auto* b : free_) delete[] b;
  }
  static std::shared_ptr<std::uint8_t[]> take(const std::shared_ptr<Pool>& pool) {
    std::uint8_t* b = nullptr;
    {
      std::lock_guard lock(pool->mu_);
      pool->keeping_ = true;
      if (!pool->free_.empty()) {
        b = pool->free_.back();
        pool->free_.pop_back();
      }
    }
    if (b == nullptr) b = new std::uint8_t[buffer_size(kMaxSpaces)];  // not zeroed, as read_buffer
    return std::shared_ptr<std::uint8_t[]>(b, [weak = std::weak_ptr<Pool>(pool)](std::uint8_t* released) {
      if (auto p = weak.lock(); p && p->give_back(released)) return;
      delete[] released;
    });
  }
  // Lets go of what it holds and keeps nothing until the next take.
  void empty() {
    std::vector<std::uint8_t*> out;
    {
      std::lock_guard lock(mu_);
      keeping_ = false;
      out.swap(free_);
    }
    for (auto* b : out) delete[] b;
  }

 private:
  bool give_back(std::uint8_t* b) {
    std::lock_guard lock(mu_);
    if (!keeping_ || free_.size() >= kPooledBuffers) return false;
    free_.push_back(b);
    return true;
  }

  std::mutex mu_;  // frames are released wherever the transport lets go of them
  bool keeping_ = false;
  std::vector<std::uint8_t*> free_;
};

TcpReadFrames::TcpReadFrames() : pool_(std::make_shared<Pool>()) {}
TcpReadFrames::~TcpReadFrames() = default;

std::uint8_t* TcpReadFrames::space_at(std::size_t i) const { return buffer_.get() + kHeaderRoom + i * kFullFrame; }

std::span<const std::span<std::uint8_t>> TcpReadFrames::spaces(std::uint64_t credit) {
  const bool small = credit < kFullFrame;
  const auto covered = static_cast<std::size_t>(std::min<std::uint64_t>(credit / kFullFrame, kMaxSpaces));
  offered_ = small ? 1 : std::min(count_, covered);
  // A header is never longer than the gap.
  const std::size_t room = small ? static_cast<std::size_t>(std::max(credit, kLeastCredit)) - kGap : kReadRoom;
  if (!buffer_ || capacity_ != offered_) {
    buffer_ = offered_ == kMaxSpaces ? Pool::take(pool_) : read_buffer(offered_);
    capacity_ = offered_;
  }
  for (std::size_t i = 0; i < offered_; ++i) spaces_[i] = {space_at(i), room};
  return {spaces_.data(), offered_};
}

base::Bytes TcpReadFrames::take_frames(std::size_t n) {
  const std::size_t room = offered_ * spaces_[0].size();
  n = std::min(n, room);
  const std::size_t before = count_;
  if (n == room && offered_ == count_) {
    count_ = std::min(2 * count_, kMaxSpaces);
  } else if (2 * n < room) {
    count_ = std::max<std::size_t>(1, offered_ / 2);
  }
  if (count_ == 1 && before > 1) pool_->empty();

  const std::size_t full = n / kReadRoom;
  const std::size_t rest = n % kReadRoom;
  std::uint8_t* start = nullptr;
  std::uint8_t* end = nullptr;
  if (full == 0) {
    start = put_header(space_at(0), n);
    end = space_at(0) + n;
  } else {
    start = put_header(space_at(0), kReadRoom);
    for (std::size_t i = 1; i < full; ++i) put_header(space_at(i), kReadRoom);
    end = space_at(full - 1) + kReadRoom;
    if (rest > 0) {
      // The last frame's header is shorter than the gap: its data moves up
      // to close the space between it and the frame before.
      std::uint8_t* data = end + header_size(rest);
      std::memmove(data, space_at(full), rest);
      put_header(data, rest);
      end = data + rest;
    }
  }
  const std::span<const std::uint8_t> frames(start, static_cast<std::size_t>(end - start));
  // Small against their buffer: copied, and the buffer is read into again.
  if (2 * frames.size() < buffer_size(capacity_)) return base::Bytes::copy_from(frames);
  capacity_ = 0;
  return base::Bytes::from_shared(std::move(buffer_), start, frames.size());
}

TcpPiece read_tcp_piece(const base::Bytes& frame) {
  auto message = pfv1::TcpMessage::decode(frame);
  if (!message) return TcpInvalid{};
  if (auto* data = message->data()) {
    if (data->size() > norla::proto::portforward::kMaxTcpRead) return TcpInvalid{};
    return std::move(*data);
  }
  if (message->message_case() == pfv1::TcpMessage::MessageCase::kEnd) return TcpEnd{};
  return TcpInvalid{};
}

std::optional<base::Bytes> read_udp_packet(const base::Bytes& datagram) {
  auto packet = pfv1::UdpPacket::decode(datagram);
  if (!packet || packet->data.size() > norla::proto::portforward::kMaxUdpDatagram) return std::nullopt;
  return std::move(packet->data);
}

std::optional<std::uint64_t> read_open_forward_id(const base::Bytes& frame, bool tcp) {
  if (tcp) {
    auto open = pfv1::TcpOpen::decode(frame);
    if (!open) return std::nullopt;
    return open->forward_id;
  }
  auto open = pfv1::UdpOpen::decode(frame);
  if (!open) return std::nullopt;
  return open->forward_id;
}

}  // namespace desktop::session
