/*
 * Reads a record key by key in one loop, taking known fields in whatever order they come and
 * stepping over unknown numbers, until the bytes run out or a read fails.
 */
#include "virtualdesktop/filetransfer/record_decoder.h"

#include "norla/proto/decoder.h"

namespace virtualdesktop::filetransfer {

bool decode_any_record(std::span<const std::uint8_t> record, RecordFields& out) {
  using norla::proto::Scalar;
  using norla::proto::ScalarCodec;
  using norla::proto::WireType;
  EntryFields& f = out.fields;
  // decode_record passes the same `out` that the short road may have half filled before giving up,
  // so old values must go first.
  f = EntryFields{};
  norla::proto::Decoder d(record, nullptr);
  const auto text = [&d](WireType wire_type, std::string_view& v) {
    return d.check_wire_type(wire_type, WireType::LengthDelimited) && d.read_string_view(v);
  };
  while (d.pos() < d.end()) {
    std::uint32_t field;
    WireType wire_type;
    if (!d.read_key(field, wire_type)) return false;
    bool ok = false;
    switch (field) {
      case 1: ok = text(wire_type, f.file_id); break;
      case 2: ok = text(wire_type, f.parent_id); break;
      case 3: ok = text(wire_type, f.name); break;
      case 4:
        ok = ScalarCodec<Scalar::Enum>::merge(d, f.type, wire_type, norla::proto::kRecursionLimit);
        break;
      case 5:
        ok = ScalarCodec<Scalar::UInt64>::merge(d, f.size_bytes, wire_type, norla::proto::kRecursionLimit);
        break;
      case 6: ok = text(wire_type, f.mime_type); break;
      default: ok = d.skip_field(field, wire_type, norla::proto::kRecursionLimit);
    }
    if (!ok) return false;
  }
  // Checked only after the loop, since a later name field can still replace an earlier one.
  out.name_valid = norla::proto::filetransfer::entry_name_valid(f.name);
  return true;
}

}  // namespace virtualdesktop::filetransfer
