/*
 * Gives user actions the shape in which they cross from the event loop to the controller: small
 * structs gathered in one variant. run_controller takes them from a channel one at a time, and
 * Controller::handle_command picks the handler by type. They carry ids and values rather than
 * pointers, so a command may arrive after its machine, terminal or request is gone, and the
 * handler looks the id up again. An alternative added to the variant needs a handler there, or the
 * visit does not compile.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "app/state.h"

// The commands of the event loop to the controller, one per user action.
namespace app::controller {

namespace command {
struct Refresh {};
struct SignIn {};
struct CancelSignIn {};
struct SignOut {};
struct RecheckAccount {};
struct OpenConsole {};
struct AddMachine {};
struct OpenMachine {
  std::string machine_id;
};
struct OpenProjects {};
struct OpenDiagnostics {};
struct RefreshMachines {};
struct SearchProjects {
  std::string keyword;
};
// Carries no page number: the controller asks for the page after the last one it applied, with its
// current keyword.
struct MoreProjects {};
struct ChooseProject {
  std::string project_id;
};
struct Connect {
  std::string machine_id;
};
struct Disconnect {
  std::string machine_id;
};
struct EndSession {
  std::string machine_id;
};
struct OpenTerminal {
  std::string machine_id;
};
struct CloseTerminal {
  std::uint64_t terminal_id = 0;
};
struct Launch {
  std::string machine_id;
  std::string application_id;
};
struct SetSshAgent {
  std::string machine_id;
  bool enabled = false;
};
struct AddForward {
  std::string machine_id;
  ForwardRule rule;
};
struct RemoveForward {
  std::string machine_id;
  ForwardRule rule;
};
struct Approve {
  std::string request_id;
};
struct Deny {
  std::string request_id;
};
struct Dismiss {
  std::string request_id;
};
struct Expired {
  std::string request_id;
};
struct CheckUpdate {};
struct DownloadUpdate {};
struct Quit {};
}  // namespace command

using ControllerCommand =
    std::variant<command::Refresh, command::SignIn, command::CancelSignIn, command::SignOut,
                 command::RecheckAccount, command::OpenConsole, command::AddMachine, command::OpenMachine,
                 command::OpenProjects, command::OpenDiagnostics, command::RefreshMachines,
                 command::SearchProjects, command::MoreProjects, command::ChooseProject, command::Connect,
                 command::Disconnect, command::EndSession, command::OpenTerminal, command::CloseTerminal,
                 command::Launch, command::SetSshAgent, command::AddForward, command::RemoveForward,
                 command::Approve, command::Deny, command::Dismiss, command::Expired,
                 command::CheckUpdate, command::DownloadUpdate, command::Quit>;

}  // namespace app::controller
