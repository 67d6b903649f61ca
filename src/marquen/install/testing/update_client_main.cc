// Test helper: plays the installed client that downloads an update, checks
// it and hands over to its installer, then exits so the installer can go on.
//   update_client EXECUTABLE URL SHA256 SIZE VERSION CA-FILE
// Prints the update's failure text and exits 1 when it fails.

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/testing/test_runtime.h"
#include "http/testing/loopback_client.h"
#include "marquen/install/download.h"
#include "marquen/install/pipes.h"
#include "marquen/install/update_service.h"
#include "marquen/release/testing/signed_index.h"

int main(int argc, char** argv) {
  using namespace marquen;
  if (argc != 7) return 2;
  std::ifstream ca_file(argv[6]);
  std::stringstream ca;
  ca << ca_file.rdbuf();
  base::testing::TestRuntime rt;
  install::UpdateSetup setup;
  setup.http = http::testing::loopback_client(rt.executor(), ca.str(), "releases.test");
  setup.keys = {release::testing::test_key(7).public_key()};
  setup.executable = argv[1];
  setup.user_dir = *install::user_directory();
  release::UpdateOffer offer{argv[5], argv[2], argv[3], "stable", std::stoull(argv[4]), 6};
  install::UpdateInstaller installer(setup);
  auto done = rt.run(installer.install(offer, [](install::UpdateProgress) {}),
                     base::testing::TestRuntime::Time::frozen, std::chrono::seconds(60));
  if (!done || !*done) {
    std::printf("%s", done ? done->error().c_str() : "stopped");
    return 1;
  }
  return 0;
}
