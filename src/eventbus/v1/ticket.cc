// The compiled codecs of the ticket call's body and answer.
#include "eventbus/v1/ticket.h"

NORLA_JSON_DEFINE_CODEC(eventbus::v1::RealtimeTicketRequest);
NORLA_JSON_DEFINE_CODEC(eventbus::v1::RealtimeTicket);
