/*
 * Builds machine and privilege-request records for tests out of small integers. Ids are made as
 * text first and then parsed, and both builders use the same text function for machines, so a
 * request made with machine 3 points at the record that `machine(3, ...)` returns.
 */
#include "app/controller/testing/resources.h"

#include <cstdio>

#include "base/base64.h"

namespace app::controller::testing {

namespace {
// Pads `n` to 12 digits: 7 becomes "000000000007", which with a 24-character prefix gives the 36
// characters of a UUID. `n` must not be negative, since the sign would take a digit's place and
// the text would no longer parse.
std::string numbered(const char* prefix, int n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%012d", prefix, n);
  return buf;
}
}  // namespace

std::string machine_id(int n) { return numbered("00000000-0000-4000-8000-", n); }
std::string request_id(int n) { return numbered("11111111-0000-4000-8000-", n); }

std::string key_of_length(std::size_t bytes) {
  // The repeated byte makes keys of equal length identical; tests vary the length alone.
  std::vector<std::uint8_t> key(bytes, 7);
  return base::encode_base64(key);
}

norla::v1::MachineResource machine(int n, std::string name, bool online, std::vector<std::string> features,
                                   std::string hostname) {
  norla::v1::MachineResource m;
  m.id = *base::Uuid::parse(machine_id(n));
  m.name = std::move(name);
  m.hostname = std::move(hostname);
  m.online = online;
  for (auto& f : features) {
    norla::v1::MachineFeature feature;
    feature.name = std::move(f);
    m.features.push_back(std::move(feature));
  }
  m.public_key = key_of_length(32);
  return m;
}

norla::v1::PrivilegeRequestResource request(int n, int machine, std::string command) {
  norla::v1::PrivilegeRequestResource r;
  r.id = *base::Uuid::parse(request_id(n));
  r.machine_id = *base::Uuid::parse(machine_id(machine));
  r.command_line = std::move(command);
  r.pam_service = "sudo";
  r.username = "lin";
  r.created_at = base::Timestamp{1700000000, 500000000};
  r.expires_at = base::Timestamp{1700000300, 0};
  return r;
}

}  // namespace app::controller::testing
