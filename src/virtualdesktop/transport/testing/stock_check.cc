/*
 * Runs each packet through two decoders, stock protobuf working from a descriptor set loaded at
 * run time and the project's own, then compares the messages and the bytes stock protobuf writes
 * back. Problems, including a failed setup, are collected as text rather than thrown, and the
 * caller reads them at the end. One mutex covers a whole check, so concurrent callers take turns.
 */
#include "virtualdesktop/transport/testing/stock_check.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <fstream>
#include <sstream>

#include "marquen/norla/transport/v1/transport.pb.crosscheck.h"

namespace virtualdesktop::transport::testing {

namespace pb = ::google::protobuf;
namespace tv1 = ::marquen::norla::transport::v1;

// The order of members matters: `factory` uses `pool` and owns `prototype`, so it must be
// destroyed before the pool.
struct StockPacketCheck::Impl {
  pb::DescriptorPool pool;
  pb::DynamicMessageFactory factory{&pool};
  const pb::Message* prototype = nullptr;
  mutable std::mutex mu;
  std::vector<std::string> failures;
  std::size_t checked = 0;
};

StockPacketCheck::StockPacketCheck() : impl_(std::make_unique<Impl>()) {
  std::ifstream in(NORLA_TRANSPORT_DESCRIPTOR_SET, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  pb::FileDescriptorSet set;
  if (!set.ParseFromString(buf.str())) {
    impl_->failures.push_back("cannot read the descriptor set " NORLA_TRANSPORT_DESCRIPTOR_SET);
    return;
  }
  // Each file has to follow the ones it imports, since BuildFile looks imports up in the pool.
  for (const auto& file : set.file()) impl_->pool.BuildFile(file);
  if (const auto* d = impl_->pool.FindMessageTypeByName("marquen.norla.transport.v1.Packet")) {
    impl_->prototype = impl_->factory.GetPrototype(d);
  } else {
    impl_->failures.push_back("no Packet in the descriptor set");
  }
}

StockPacketCheck::~StockPacketCheck() = default;

void StockPacketCheck::check(const base::Bytes& packet) {
  std::lock_guard lock(impl_->mu);
  // After a failed setup nothing is compared or counted; the constructor's entry in `failures`
  // tells why.
  if (!impl_->prototype) return;
  ++impl_->checked;
  std::unique_ptr<pb::Message> stock(impl_->prototype->New());
  if (!stock->ParseFromArray(packet.data(), static_cast<int>(packet.size()))) {
    impl_->failures.push_back("stock protobuf cannot parse a packet of " + std::to_string(packet.size()) + " bytes");
    return;
  }
  auto ours = tv1::Packet::decode(packet);
  if (!ours) {
    impl_->failures.push_back("our decoder refuses a packet: " + ours.error().text());
    return;
  }
  tv1::Packet converted;
  tv1::crosscheck::from_message(*stock, converted);
  // No return here, so one packet can add both this failure and the next.
  if (!(converted == *ours)) {
    impl_->failures.push_back("stock protobuf reads another packet: " + converted.debug_text() + " vs " +
                              ours->debug_text());
  }
  // Equal messages can still differ in bytes, for example when fields are written in another
  // order.
  if (stock->SerializeAsString() != std::string(packet.as_string_view())) {
    impl_->failures.push_back("stock protobuf writes other bytes for " + ours->debug_text());
  }
}

std::vector<std::string> StockPacketCheck::failures() const {
  std::lock_guard lock(impl_->mu);
  return impl_->failures;
}

std::size_t StockPacketCheck::checked() const {
  std::lock_guard lock(impl_->mu);
  return impl_->checked;
}

}  // namespace virtualdesktop::transport::testing
