#pragma once

// The two forms of a format's bytes: the native form a local program reads
// or writes through a selection, and the session form kept in a store.
// Every step blocks on file input and output (run it on the blocking pool)
// and stops with `cancelled` once the operation's lease has ended; data
// moves in pieces of at most 64 KiB with the lease checked before each. A
// failure never leaves a store behind.

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "desktop/native/native_formats/catalogue.h"
#include "desktop/native/native_formats/native_error.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/store/format_store.h"

namespace desktop::native::native_formats {

using session::data::DataLease;
using session::data::StoredFormat;
using Stored = std::shared_ptr<const StoredFormat>;

inline constexpr std::size_t kPieceBytes = 64 * 1024;

// A new store holding `bytes`.
base::Result<Stored, NativeError> store_bytes(std::span<const std::uint8_t> bytes, const DataLease& lease);

// The session form of native bytes read from a local owner.
base::Result<Stored, NativeError> store_native_bytes(const NativeFormat& format, std::span<const std::uint8_t> bytes,
                                                     const DataLease& lease);

// The native form of a stored session format: a new store, or the given one
// when the forms are the same bytes.
base::Result<Stored, NativeError> native_form_of(const NativeFormat& format, Stored store, const DataLease& lease);

// A PNG up to the end of its IEND chunk.
base::Result<std::span<const std::uint8_t>, NativeError> png_through_iend(std::span<const std::uint8_t> bytes);

}  // namespace desktop::native::native_formats
