/*
 * Keeps one record per transfer in a map shared by every copy of the handle, and moves a version
 * counter to tell readers to look again. Apart from begin, begin_prepared and dismiss, writers
 * pass a rule to `update`, which runs it under the entries lock and publishes after releasing it;
 * the signal has its own lock, and the two are not held together. A transfer gathers totals, then
 * byte positions and finished files, and at its first final phase it freezes, except for selection
 * totals, until dismissed or begun again.
 */
#include "desktop/session/filetransfer/progress/transfer_progress.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "base/log.h"

namespace desktop::session::filetransfer {

namespace {

constexpr std::string_view kLog = "desktop_session::filetransfer::progress";
// Both tables are indexed by the enum's value, so they must keep the order of TransferPhase and
// grow with it.
constexpr std::array<std::string_view, 7> kWords{"preparing", "waiting",   "transferring", "verifying",
                                                 "complete",  "cancelled", "failed"};
constexpr std::array<std::string_view, 7> kNames{"Preparing", "Waiting",   "Transferring", "Verifying",
                                                 "Complete",  "Cancelled", "Failed"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares b with the room left above a, which can't wrap: with a at max - 1, b = 1 still fits
  // and b = 2 gives max.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Relies on the enum listing complete, cancelled and failed last.
bool is_final(TransferPhase phase) { return phase >= TransferPhase::complete; }
std::string_view phase_word(TransferPhase phase) { return kWords[static_cast<std::size_t>(phase)]; }
std::string_view phase_name(TransferPhase phase) { return kNames[static_cast<std::size_t>(phase)]; }
std::string_view direction_word(TransferDirection direction) {
  return direction == TransferDirection::upload ? "upload" : "download";
}

TransferProgress::TransferProgress(std::string generation, const base::Clock& clock)
    : st_(std::make_shared<State>(std::move(generation), clock)) {}

// Call with entries_mu held, since this advances the shared start counter. The entry's phase text
// is left unset; snapshot fills it in from the record's enum.
TransferProgress::Record TransferProgress::fresh(const std::string& transfer_id, TransferDirection direction,
                                                 TransferPhase phase) {
  Record r;
  r.entry.transfer_id = transfer_id;
  r.entry.generation = st_->generation;
  r.entry.direction = std::string(direction_word(direction));
  r.entry.started_at = r.entry.updated_at = st_->clock->now();
  r.phase = phase;
  r.order = st_->started++;
  return r;
}

template <typename F>
void TransferProgress::update(const std::string& transfer_id, F&& rule) {
  // Stays true for an unknown id, so a call that finds nothing still signals; only a rule that
  // returns false keeps quiet.
  bool signal = true;
  {
    std::lock_guard lock(st_->entries_mu);
    auto it = st_->entries.find(transfer_id);
    // The rule runs under a non-recursive lock, so it must not call a method that takes
    // entries_mu.
    if (it != st_->entries.end()) signal = rule(it->second);
  }
  if (signal) publish();
}

void TransferProgress::publish() const {
  std::lock_guard lock(st_->signal_mu);
  if (st_->signal) st_->signal->modify([](std::uint64_t& v) { ++v; });
}

void TransferProgress::begin(const std::string& transfer_id, TransferDirection direction) {
  {
    std::lock_guard lock(st_->entries_mu);
    // Replaces a record with the same id whole, so old totals, errors and per-file positions don't
    // carry over.
    st_->entries.insert_or_assign(transfer_id, fresh(transfer_id, direction, TransferPhase::preparing));
  }
  publish();
}

void TransferProgress::begin_prepared(const ManifestView& manifest, TransferDirection direction,
                                      TransferPhase phase) {
  {
    std::lock_guard lock(st_->entries_mu);
    Record r = fresh(manifest.offer.transfer_id, direction, phase);
    for (const auto e : manifest.entries) {
      if (e.is_file()) ++r.entry.total_files;
      if (e.is_directory()) ++r.entry.total_directories;
    }
    r.entry.total_bytes = manifest.offer.total_size_bytes;
    st_->entries.insert_or_assign(manifest.offer.transfer_id, std::move(r));
  }
  publish();
}

void TransferProgress::add_entry(const std::string& transfer_id, const pb::FileEntry& entry) {
  add_entry(transfer_id, entry.type, entry.size_bytes, entry.name);
}

void TransferProgress::add_entry(const std::string& transfer_id,
                                 const virtualdesktop::filetransfer::ManifestEntry& entry) {
  add_entry(transfer_id, entry.type(), entry.size_bytes(), entry.name());
}

void TransferProgress::add_entry(const std::string& transfer_id, pb::FileEntryType type, std::uint64_t size_bytes,
                                 std::string_view name) {
  update(transfer_id, [&](Record& r) {
    // A late entry leaves the totals alone but still signals, unlike one that is neither file nor
    // directory while preparing.
    if (r.phase != TransferPhase::preparing) return true;
    if (type == pb::FileEntryType::File) {
      ++r.entry.total_files;
      r.entry.total_bytes = saturating_add(r.entry.total_bytes, size_bytes);
    } else if (type == pb::FileEntryType::Directory) {
      ++r.entry.total_directories;
    } else {
      return false;
    }
    r.entry.current_file = std::string(name);
    r.entry.updated_at = st_->clock->now();
    return true;
  });
}

void TransferProgress::set_manifest(const ManifestView& manifest) {
  update(manifest.offer.transfer_id, [&](Record& r) {
    if (r.phase != TransferPhase::preparing) return true;
    // Recounts from zero, because add_entry may have counted the same entries already and adding
    // to that would double them.
    r.entry.total_files = r.entry.total_directories = 0;
    for (const auto e : manifest.entries) {
      if (e.is_file()) ++r.entry.total_files;
      if (e.is_directory()) ++r.entry.total_directories;
    }
    r.entry.total_bytes = manifest.offer.total_size_bytes;
    r.phase = TransferPhase::waiting;
    r.entry.current_file.reset();
    r.entry.updated_at = st_->clock->now();
    return true;
  });
}

void TransferProgress::select(const ManifestView& manifest, const FileIdFilter& chosen) {
  update(manifest.offer.transfer_id, [&](Record& r) {
    // There is no phase check, so ended transfers are rewritten too. No time stamp or done count
    // moves, which leaves the average rate as it was.
    r.entry.total_files = r.entry.total_directories = r.entry.total_bytes = 0;
    for (const auto e : manifest.entries) {
      if (!chosen(e.file_id())) continue;
      if (e.is_file()) ++r.entry.total_files;
      if (e.is_directory()) ++r.entry.total_directories;
      r.entry.total_bytes = saturating_add(r.entry.total_bytes, e.size_bytes());
    }
    return true;
  });
}

void TransferProgress::skip(const ManifestView& manifest, const FileIdFilter& skipped) {
  update(manifest.offer.transfer_id, [&](Record& r) {
    if (is_final(r.phase)) return true;
    auto& e = r.entry;
    // Each call starts over, so a new set replaces the earlier one instead of adding to it.
    e.skipped_files = e.skipped_directories = e.skipped_bytes = 0;
    for (const auto m : manifest.entries) {
      if (!skipped(m.file_id())) continue;
      if (m.is_file()) {
        ++e.skipped_files;
        e.skipped_bytes = saturating_add(e.skipped_bytes, m.size_bytes());
      } else if (m.is_directory()) {
        ++e.skipped_directories;
      }
    }
    // The comparison prevents unsigned wrap when a narrower selection has left the total below the
    // skipped count: 1 in total with 2 skipped gives 0.
    e.completed_files = e.total_files > e.skipped_files ? e.total_files - e.skipped_files : 0;
    return true;
  });
}

void TransferProgress::add_file_bytes(const std::string& transfer_id, const std::string& file_id,
                                      const std::string& name, std::uint64_t position) {
  update(transfer_id, [&](Record& r) {
    if (is_final(r.phase)) return true;
    auto now = st_->clock->now();
    auto& e = r.entry;
    // Set by the first report even at position 0 and then kept, as the start of the span for the
    // average rate.
    if (!e.first_bytes_at) e.first_bytes_at = now;
    auto& file = r.files[file_id];
    // Only the advance past the furthest position counts: reports of 100, 50 and 300 add 100, 0
    // and 200.
    if (position > file.position) {
      e.done_bytes = saturating_add(e.done_bytes, position - file.position);
      file.position = position;
    }
    e.updated_at = now;
    e.current_file = name;
    // With a total of 400, 300 done means transferring and 400 verifying. A total of 0 is matched
    // by a first report at position 0.
    r.phase = e.done_bytes == e.total_bytes ? TransferPhase::verifying : TransferPhase::transferring;
    return true;
  });
}

void TransferProgress::mark_file_done(const std::string& transfer_id, const std::string& file_id) {
  update(transfer_id, [&](Record& r) {
    if (is_final(r.phase)) return true;
    auto& file = r.files[file_id];
    if (!file.done) {
      file.done = true;
      ++r.entry.completed_files;
    }
    return true;
  });
}

void TransferProgress::set_phase(const std::string& transfer_id, TransferPhase phase,
                                 std::optional<std::string> error, const char* caller_file, int caller_line) {
  update(transfer_id, [&](Record& r) {
    // The first final phase wins: after complete, a late failed changes neither phase nor error.
    // Non-final phases are ignored here.
    if (is_final(r.phase) || !is_final(phase)) return true;
    base::log::debug(kLog, "file task ended",
                     {{"transfer_id", transfer_id},
                      {"phase", phase_name(phase)},
                      {"caller", std::string(caller_file) + ":" + std::to_string(caller_line)}});
    r.phase = phase;
    r.entry.error = std::move(error);
    r.entry.updated_at = st_->clock->now();
    r.entry.current_file.reset();
    // The byte and completion rules return early once the phase is final, so per-file state has no
    // further use.
    r.files.clear();
    return true;
  });
}

void TransferProgress::dismiss(const std::string& transfer_id) {
  {
    std::lock_guard lock(st_->entries_mu);
    auto it = st_->entries.find(transfer_id);
    if (it != st_->entries.end() && is_final(it->second.phase)) st_->entries.erase(it);
  }
  publish();
}

std::vector<TransferProgress::Entry> TransferProgress::snapshot() const {
  std::vector<std::pair<std::uint64_t, Entry>> copies;
  {
    std::lock_guard lock(st_->entries_mu);
    copies.reserve(st_->entries.size());
    for (const auto& [id, r] : st_->entries) {
      Entry e = r.entry;
      e.phase = std::string(phase_word(r.phase));
      copies.emplace_back(r.order, std::move(e));
    }
  }
  // Sorts the copies after the lock is released, so writers wait only for the copying. The map has
  // no useful order, and the start counter settles equal instants.
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    if (a.second.started_at != b.second.started_at) return a.second.started_at < b.second.started_at;
    return a.first < b.first;
  });
  std::vector<Entry> out;
  out.reserve(copies.size());
  for (auto& c : copies) out.push_back(std::move(c.second));
  return out;
}

base::WatchReceiver<std::uint64_t> TransferProgress::subscribe_changes() const {
  std::lock_guard lock(st_->signal_mu);
  if (st_->signal) return st_->signal->subscribe();
  base::WatchSender<std::uint64_t> gone(0);
  return gone.subscribe();  // closed as `gone` goes
}

void TransferProgress::close_changes() {
  // Declared outside the locked block so that the sender is destroyed after signal_mu is released.
  // A second call finds nothing to take.
  std::optional<base::WatchSender<std::uint64_t>> taken;
  {
    std::lock_guard lock(st_->signal_mu);
    taken.swap(st_->signal);
  }
}

}  // namespace desktop::session::filetransfer
