// The compiled codecs of the device service's whole bodies, built once here
// rather than in every caller.
#include "norla/v1/machine.h"
#include "norla/v1/participant.h"
#include "norla/v1/peer_connection.h"
#include "norla/v1/privilege.h"
#include "norla/v1/session.h"

// Each line pairs with a NORLA_JSON_EXTERN_CODEC in the header of its type. A type declared there
// but not defined here would leave its callers without a compiled codec. The header must be
// included above, because the codec is built from the describe overload found there.
NORLA_JSON_DEFINE_CODEC(norla::v1::SessionResource);
NORLA_JSON_DEFINE_CODEC(norla::v1::SessionList);
NORLA_JSON_DEFINE_CODEC(norla::v1::CreateSessionRequest);
NORLA_JSON_DEFINE_CODEC(norla::v1::CreateParticipantRequest);
NORLA_JSON_DEFINE_CODEC(norla::v1::CreateParticipantResponse);
NORLA_JSON_DEFINE_CODEC(norla::v1::RenewParticipantRequest);
NORLA_JSON_DEFINE_CODEC(norla::v1::RenewParticipantResponse);
NORLA_JSON_DEFINE_CODEC(norla::v1::MigrationStep);
NORLA_JSON_DEFINE_CODEC(norla::v1::PeerConnection);
NORLA_JSON_DEFINE_CODEC(norla::v1::RtcConfiguration);
NORLA_JSON_DEFINE_CODEC(norla::v1::AddCandidatesRequest);
NORLA_JSON_DEFINE_CODEC(norla::v1::CreatePeerConnectionRequest);
NORLA_JSON_DEFINE_CODEC(norla::v1::MachineList);
// These three match the declarations at the end of privilege.h.
NORLA_JSON_DEFINE_CODEC(norla::v1::PrivilegeRequestResource);
NORLA_JSON_DEFINE_CODEC(norla::v1::PrivilegeRequestList);
NORLA_JSON_DEFINE_CODEC(norla::v1::ReasonBody);
