#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/v1/project.h"
#include "app/state.h"
#include "app/user_error.h"
#include "base/bytes.h"

// The controller's state as the pages see it: account, project chooser,
// machine table, island queue and update state.
namespace app::controller {

using ProjectRow = account::v1::ProjectSummary;

// The three texts of a signed-in account, in this order: the account text
// that desktop connections pass to the session API, the e-mail address and
// the name.
struct AccountTexts {
  std::string account;
  std::string email;
  std::string name;
  friend bool operator==(const AccountTexts&, const AccountTexts&) = default;
};

enum class Restriction { suspended, banned, deleting };

namespace account_state {
struct Checking {};
struct SignedOut {};
struct SigningIn {
  // The authorization address, once the browser could not be opened on it:
  // the person opens it by hand.
  std::optional<std::string> address;
};
struct NotRegistered {};
struct Agreements {
  AccountTexts texts;
};
struct Restricted {
  AccountTexts texts;
  Restriction restriction = Restriction::suspended;
};
struct Unavailable {};
struct Usable {
  AccountTexts texts;
};
}  // namespace account_state
using AccountState =
    std::variant<account_state::Checking, account_state::SignedOut, account_state::SigningIn,
                 account_state::NotRegistered, account_state::Agreements, account_state::Restricted,
                 account_state::Unavailable, account_state::Usable>;

// The account's texts in the states that have them.
const AccountTexts* account_texts(const AccountState& s);

struct AccountNotice {
  std::string title;
  std::optional<std::string> message;
  friend bool operator==(const AccountNotice&, const AccountNotice&) = default;
};

// What a sign-out could not finish. The sign-in is gone from this run in any
// case; these only say what may outlive it.
struct SignOutWarnings {
  // The stored sign-in is still in the credential store.
  bool credential_kept = false;
  // The provider did not take the sign-in back: it stays valid until it
  // lapses.
  bool not_revoked = false;
  friend bool operator==(const SignOutWarnings&, const SignOutWarnings&) = default;
};

// The panel's notice after a sign-out with warnings; none without.
std::optional<AccountNotice> sign_out_notice(const SignOutWarnings& warnings);

// A newer release as the release check reports it; the controller only
// copies it.
struct Release {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  std::uint64_t length = 0;
  std::uint64_t sequence = 0;
  friend bool operator==(const Release&, const Release&) = default;
};

namespace update_state {
struct Idle {};
struct Checking {};
struct UpToDate {};
struct Available {
  Release release;
};
struct Downloading {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};
struct Verifying {};
struct Launching {};
struct HandingOver {};
struct Failed {
  std::string text;
};
}  // namespace update_state
using UpdateState =
    std::variant<update_state::Idle, update_state::Checking, update_state::UpToDate,
                 update_state::Available, update_state::Downloading, update_state::Verifying,
                 update_state::Launching, update_state::HandingOver, update_state::Failed>;

struct ProjectChooser {
  std::string keyword;
  std::vector<ProjectRow> projects;
  std::optional<std::string> error;
  bool loaded = false;
  bool loading = false;
  bool has_more = false;
  std::uint32_t last_page = 0;
};

// A terminal of a machine as the panel lists it.
struct TerminalStatus {
  enum class Kind { connecting, connected, interrupted, text };
  Kind kind = Kind::connecting;
  std::string text;  // Kind::text: the failure's or the exit's text
  friend bool operator==(const TerminalStatus&, const TerminalStatus&) = default;
};
struct MachineTerminal {
  std::uint64_t id = 0;
  TerminalStatus status;
};

struct ForwardStatus {
  enum class Kind { waiting, preparing, active, failed };
  Kind kind = Kind::waiting;
  std::optional<std::string> bound;  // Kind::active
  std::uint32_t connections = 0;     // Kind::active
  std::string error;                 // Kind::failed: a user text
  friend bool operator==(const ForwardStatus&, const ForwardStatus&) = default;
};
struct ForwardItem {
  ForwardRule rule;
  ForwardStatus status;
};

struct AgentStatus {
  enum class Kind { waiting, in_use, standby, not_allowed, not_running, failed };
  Kind kind = Kind::waiting;
  std::string error;  // Kind::failed
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

struct ConnectionState {
  enum class Kind { idle, connecting, reconnecting, connected, failed };
  Kind kind = Kind::idle;
  std::string session_id;          // Kind::connected
  std::optional<UserError> error;  // Kind::failed
};

struct IconRef {
  std::string name;  // lower-case hex of the image's digest
  std::string mime_type;
  base::Bytes bytes;
};

// A launchable application as the panel lists it.
struct ApplicationEntry {
  std::string id;
  std::string label;
  std::string detail;
  std::string search;  // lower-cased texts joined by line feeds
  std::optional<IconRef> icon;
};

struct LaunchNotice {
  std::string text;
  bool failed = true;
  friend bool operator==(const LaunchNotice&, const LaunchNotice&) = default;
};

struct MachineEntry {
  // The listing part, refreshed by every listing.
  std::string id;
  std::string name;  // `name`, else the hostname
  std::string hostname;
  // The runtime part, carried over by a listing.
  std::vector<MachineTerminal> terminals;
  std::vector<ForwardItem> forwards;
  std::optional<std::string> launching;
  std::optional<LaunchNotice> notice;
  ConnectionState connection;
  std::optional<AgentStatus> agent_status;
  std::shared_ptr<const std::vector<ApplicationEntry>> applications;
  bool online = false;
  bool desktop = false;
  bool terminal = false;
  bool ssh_agent = false;
};

enum class PromptRoute { service, session, terminal };

struct DecisionState {
  enum class Kind { idle, deciding, failed };
  Kind kind = Kind::idle;
  bool approve = false;  // Kind::deciding
  std::string text;      // Kind::failed
  friend bool operator==(const DecisionState&, const DecisionState&) = default;
};

struct IslandEntry {
  PromptRoute route = PromptRoute::service;
  std::uint64_t terminal_id = 0;
  std::string id;
  std::string machine_id;
  std::string machine;
  std::string command_line;
  std::string pam_service;
  std::string remote_host;
  std::string tty;
  std::string username;
  DecisionState decision;
  std::int64_t created = 0;  // ms since the Unix epoch
  std::int64_t expires = 0;
  bool dismissed = false;
};

}  // namespace app::controller
