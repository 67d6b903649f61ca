// Received manifest chunks and control message parts: the first byte picks
// the chunk size and the entry count, the rest is the manifest; every
// accepted manifest then takes the input's control messages.

#include <cstddef>
#include <cstdint>
#include <span>

#include "virtualdesktop/filetransfer/control_parts.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace vf = virtualdesktop::filetransfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + (data[0] & 0x0f) * 7;
  vf::pb::FileTransferOffer offer;
  offer.transfer_id = "t";
  offer.entry_count = 1 + (data[0] >> 4);
  offer.total_size_bytes = data[1];
  std::span<const std::uint8_t> in(data + 2, size - 2);

  // Control messages follow the manifest after a 0xff 0xfe marker.
  std::span<const std::uint8_t> control;
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] == 0xff && in[i + 1] == 0xfe) {
      control = in.subspan(i + 2);
      in = in.subspan(0, i);
      break;
    }
  }

  auto verifier = vf::ManifestVerifier::create(offer, vf::kNoEntryLimit);
  bool ok = true;
  for (std::size_t at = 0; ok && at < in.size(); at += chunk) {
    ok = verifier->push(in.subspan(at, std::min(chunk, in.size() - at))).has_value();
  }
  if (!ok) return 0;
  vf::Sha256Stream sha;
  sha.update(in);
  const vf::Sha256Digest digest = sha.finish();
  // Without a manifest the joiner still takes offers and cancels.
  auto manifest = std::move(*verifier).finish(digest);
  vf::ControlPartJoiner joiner(vf::JoinLimits{.max_pending = 4, .part_timeout = std::chrono::seconds(30)});
  base::Clock::time_point now{};
  // Each control message is a one-byte length followed by its bytes.
  while (!control.empty()) {
    const std::size_t n = std::min<std::size_t>(control[0], control.size() - 1);
    auto message = vf::pb::FileTransferMessage::decode(control.subspan(1, n));
    control = control.subspan(1 + n);
    now += std::chrono::seconds(n % 8);
    if (!message || message->message_case() == vf::pb::FileTransferMessage::MessageCase::kNotSet) continue;
    auto joined = vf::join_control_parts(joiner, *message, manifest ? &*manifest : nullptr, now);
    if (joined && *joined) {
      // A joined message splits again within the part limit.
      auto items = vf::take_part_file_ids(**joined);
      vf::ControlPartSplitter splitter(std::move(**joined), std::move(items));
      while (true) {
        auto part = vf::split_control_message(splitter);
        if (!part || !*part) break;
        if (vf::control_message_size(**part) > vf::kMaxControlPartBytes) __builtin_trap();
      }
    }
  }
  return 0;
}
