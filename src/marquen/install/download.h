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
#include "http/http_client.h"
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

// The waits of a download: the head and every piece of the body are each
// due within their limit, counted afresh for each piece. The download as a
// whole has none, so a slow link still gets its update.
struct DownloadLimits {
  base::Clock::duration head = std::chrono::seconds(30);
  base::Clock::duration piece = std::chrono::seconds(30);
};

// Fetches the installer the offer names into `file`, which is created here
// and must not exist, reporting progress at each whole percentage. The body
// goes to the file as it arrives: memory does not grow with the installer.
// On failure the file may hold part of the body; the caller removes it.
// Nothing is hashed here: until the verification has made its sealed copy,
// any process of this user may rewrite the file, so the proof has to be
// taken from the bytes of that copy, not from the ones written here.
base::Task<base::Result<void, std::string>> download_installer(http::HttpClient& http,
                                                               const release::UpdateOffer& offer,
                                                               const std::filesystem::path& file,
                                                               const DownloadLimits& limits,
                                                               const std::function<void(UpdateProgress)>& report);

struct UpdateSetup {
  std::shared_ptr<http::HttpClient> http;
  std::vector<release::ReleaseKey> keys;
  std::filesystem::path executable;  // the running client
  std::filesystem::path user_dir;
  DataOperationRegistry* registry = &DataOperationRegistry::process();
  DownloadLimits download;
  HandOverOptions hand_over;
};

// "updates" below the per-user directory, with what successful earlier
// updates left (their update directories holding only "setup.exe") removed.
base::Result<std::filesystem::path, std::string> prepare_updates_directory(const std::filesystem::path& user_dir);

base::Task<base::Result<MaintenanceHold, std::string>> install_update(std::optional<release::UpdateOffer> offer,
                                                                      UpdateSetup setup,
                                                                      std::function<void(UpdateProgress)> report);

}  // namespace marquen::install
