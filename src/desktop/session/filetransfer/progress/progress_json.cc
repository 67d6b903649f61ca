/*
 * Turns one progress entry into the JSON object the pages read. The machine's name is looked up
 * first, then the members are written, with the rate worked out from the entry's own time stamps.
 * Nothing is kept between calls, and absent texts become null so that their members are still
 * present.
 */
#include "desktop/session/filetransfer/progress/progress_json.h"

#include <cmath>
#include <limits>

namespace desktop::session::filetransfer {

namespace {

nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

}  // namespace

std::uint64_t average_bytes_per_second(const ::desktop::session::TransferProgress& entry) {
  // Without first content, or without time passed since it, there is no rate; this also keeps the
  // divisor above zero.
  if (!entry.first_bytes_at || entry.updated_at <= *entry.first_bytes_at) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(entry.updated_at - *entry.first_bytes_at).count();
  double seconds = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  // 10 bytes in 4 s are 2.5, which rounds away from zero to 3.
  double rate = std::round(static_cast<double>(entry.done_bytes) / seconds);
  // Written as a negation so that NaN would end here too, before the cast.
  if (!(rate > 0)) return 0;
  // 2^64 as a double; anything at or above it saturates.
  if (rate >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rate);
}

nlohmann::json serialize_transfer_progress(const ::desktop::session::TransferProgress& entry,
                                           const std::string& machine_id, std::span<const MachineName> machines) {
  std::string machine = machine_id;
  for (const auto& row : machines) {
    if (row.id == machine_id) {
      machine = row.name;
      break;
    }
  }
  // The library's default object sorts its keys, so the output order doesn't depend on the order
  // of these assignments.
  nlohmann::json j = nlohmann::json::object();
  // A row with an error (failed, or stalled with the machine out of reach)
  // is not moving, whatever its figures were.
  j["bytes_per_second"] = entry.error ? 0 : average_bytes_per_second(entry);
  j["completed_files"] = std::to_string(entry.completed_files);
  j["current_file"] = optional_text(entry.current_file);
  j["direction"] = entry.direction;
  j["error"] = optional_text(entry.error);
  j["generation"] = entry.generation;
  j["id"] = entry.transfer_id;
  j["machine"] = std::move(machine);
  j["machine_id"] = machine_id;
  j["phase"] = entry.phase;
  j["skipped_bytes"] = std::to_string(entry.skipped_bytes);
  j["skipped_directories"] = std::to_string(entry.skipped_directories);
  j["skipped_files"] = std::to_string(entry.skipped_files);
  j["total_bytes"] = std::to_string(entry.total_bytes);
  j["total_directories"] = std::to_string(entry.total_directories);
  j["total_files"] = std::to_string(entry.total_files);
  j["transferred_bytes"] = std::to_string(entry.done_bytes);
  return j;
}

}  // namespace desktop::session::filetransfer
