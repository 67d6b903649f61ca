#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/result.h"
#include "desktop/account/http/http_client.h"
#include "marquen/install/handover.h"
#include "marquen/release/check.h"

// The update task: the client must run from an installation; the installer
// the signed index names is downloaded into a fresh update directory,
// verified, and handed over to.
namespace marquen::install {

namespace update_progress {
struct Downloading {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct Verifying {};
struct Waiting {};
struct Installing {};
}  // namespace update_progress
using UpdateProgress = std::variant<update_progress::Downloading, update_progress::Verifying,
                                    update_progress::Waiting, update_progress::Installing>;

struct UpdateSetup {
  std::shared_ptr<http::HttpClient> http;
  std::vector<release::ReleaseKey> keys;
  std::filesystem::path executable;  // the running client
  std::filesystem::path user_dir;
  DataOperationRegistry* registry = &DataOperationRegistry::process();
  // The response head is due within `head_limit`; the whole body within
  // `head_limit` plus `per_mebibyte` for each MiB of the installer, so a
  // server that stalls mid-body ends the update instead of holding it.
  base::Clock::duration head_limit = std::chrono::seconds(30);
  base::Clock::duration per_mebibyte = std::chrono::seconds(2);
  HandOverOptions hand_over;
};

// "updates" below the per-user directory, with what successful earlier
// updates left (their update directories holding only "setup.exe") removed.
base::Result<std::filesystem::path, std::string> prepare_updates_directory(const std::filesystem::path& user_dir);

base::Task<base::Result<MaintenanceHold, std::string>> install_update(std::optional<release::UpdateOffer> offer,
                                                                      UpdateSetup setup,
                                                                      std::function<void(UpdateProgress)> report);

}  // namespace marquen::install
