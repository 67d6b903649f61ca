// Runs every REST resource reader of the three services on arbitrary bytes.
// Besides crashes and sanitizer reports it checks the properties callers rely
// on: a failure carries a position inside the body; what reads is valid JSON
// to a stock parser; what reads is written back compactly, in key order, and
// reads again as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "account/v1/account.h"
#include "account/v1/project.h"
#include "account/v1/token.h"
#include "eventbus/v1/ticket.h"
#include "json/codec.h"
#include "norla/v1/machine.h"
#include "norla/v1/participant.h"
#include "norla/v1/peer_connection.h"
#include "norla/v1/privilege.h"
#include "norla/v1/session.h"
#include "norla/v1/signing.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// The stock parser refuses numbers beyond the range of a double, which the
// JSON grammar allows and which our reader skips in unknown members; every
// other refusal would mean we accepted malformed JSON.
bool stock_parser_accepts(std::string_view text) {
  try {
    (void)nlohmann::json::parse(text);
    return true;
  } catch (const nlohmann::json::out_of_range& e) {
    return std::string_view(e.what()).find("number overflow") != std::string_view::npos;
  } catch (const nlohmann::json::parse_error&) {
    return false;
  }
}

template <typename T>
void check(std::string_view text) {
  auto r = json::from_json<T>(text);
  if (!r) {
    const auto& e = r.error();
    require(e.line >= 1 && e.column <= text.size() && !e.description.empty());
    return;
  }
  require(stock_parser_accepts(text));
  std::string written = json::to_json(*r);
  auto back = json::from_json<T>(written);
  require(back && *back == *r);
  auto stock = nlohmann::json::parse(written, nullptr, false);
  require(!stock.is_discarded() && stock.dump() == written);
}

template <typename... T>
void check_all(std::string_view text) {
  (check<T>(text), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace norla::v1;
  using namespace account::v1;
  using namespace eventbus::v1;
  check_all<SigningKey, SignedMessage, IceCandidate, PeerConnection, AddCandidatesRequest,
            CreatePeerConnectionRequest, IceServer, RtcConfiguration, NamedIdentity,
            ParticipantResource, CreateParticipantRequest, CreateParticipantResponse,
            RenewParticipantRequest, RenewParticipantResponse, MigrationStep, DesktopState,
            SessionResource, SessionList, DesktopRequest, CreateSessionRequest, OperatingSystem,
            MachineFeature, MachineResource, MachineList, PrivilegeRequestResource,
            PrivilegeRequestList, ReasonBody>(text);
  check_all<AgreementResource, AccountResource, ResourceRefResource, RuleResource, GrantResource,
            OffsetPagination, ProjectTraitResource, ProjectResource, ProjectAccessResource,
            ProjectAccessList, ProjectQuery, ScopedTokenResponseBody, TokenResponse,
            TokenErrorResponse, RealtimeTicketRequest, RealtimeTicket>(text);
  return 0;
}
