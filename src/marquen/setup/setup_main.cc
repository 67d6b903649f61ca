// marquen-norla-setup: installs the client it carries into an installation
// root, starts it and waits for its start-up report; with "--update" it
// takes over from a running client that verified and started it.
//
//   marquen-norla-setup [--root DIR] [--channel stable|rc] [--no-start]
//   marquen-norla-setup --update HAND-OVER-ID CLIENT-PID
//
// Switches that make it misbehave, for tests of the client's side:
//   --test-exit-early          exit 1 before talking to the client
//   --test-never-connect       never connect to the update pipe
//   --test-answer-zero         answer the hand-over request with 0
//   --test-exit-after-commit   exit 0 after the commit, without answering
// A client starts the installer with fixed arguments, so for tests of the
// hand-over the build for tests also takes one such switch from
// MARQUEN_SETUP_TEST_SWITCH; the product ignores that variable.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "marquen/setup/installer.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
#ifdef NORLA_SETUP_TEST_SWITCH_FROM_ENVIRONMENT
  if (const char* test_switch = std::getenv("MARQUEN_SETUP_TEST_SWITCH")) {
    std::string_view s(test_switch);
    if (!s.starts_with("--test-")) {
      std::fprintf(stderr, "marquen-norla-setup: MARQUEN_SETUP_TEST_SWITCH is not a test switch\n");
      return 2;
    }
    args.push_back(s);
  }
#endif
  auto options = marquen::setup::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "marquen-norla-setup: %s\n", options.error().c_str());
    return 2;
  }
  auto done = marquen::setup::run(*options);
  if (!done) {
    std::fprintf(stderr, "marquen-norla-setup: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
