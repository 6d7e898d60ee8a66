// One table turns the kernel's answers into request statuses. Each row gives the status the
// simulated bus answers for the same case, and whether a write that ended so may have been
// carried out by the node; a row marked "differs" is one whose meaning on a kernel is wider or
// other than the simulator's (docs/driver-protocol.md keeps the same table).
//
//   kernel answer          status                       write carried out?  case
//   RCODE_COMPLETE         0                            yes                 success
//   RCODE_CANCELLED        121  ERROR_SEM_TIMEOUT       in doubt            no answer; differs: the
//                                                       node acknowledged it as pending and sent
//                                                       no response within the split time-out
//   RCODE_NO_ACK           121  ERROR_SEM_TIMEOUT       in doubt            no answer: no node
//                                                       acknowledged; the acknowledgement may
//                                                       have been lost
//   RCODE_BUSY             1237 ERROR_RETRY             no                  differs: the node stayed
//                                                       busy through the controller's retries
//   RCODE_SEND_ERROR       1237 ERROR_RETRY             no                  differs: the controller
//                                                       could not send the request
//   RCODE_GENERATION       1111 ERROR_BUS_RESET         no                  the request's
//                                                       generation is stale
//   RCODE_ADDRESS_ERROR    487  ERROR_INVALID_ADDRESS   no                  the address is outside
//                                                       what the node maps
//   RCODE_TYPE_ERROR       19   ERROR_WRITE_PROTECT     no                  a write to a read-only
//                                                       address; differs: also any transaction
//                                                       whose kind the node refuses there
//   RCODE_DATA_ERROR       23   ERROR_CRC               no                  differs: the simulator
//                                                       answers it only for a fault rule that
//                                                       names it; the node acknowledged a data
//                                                       error, or answered that it could not take
//                                                       the data
//   RCODE_CONFLICT_ERROR   170  ERROR_BUSY              no                  differs: as for a data
//                                                       error; the node saw a resource conflict
//   any other rcode        31   ERROR_GEN_FAILURE       in doubt            a malformed reply
//
// Every write in doubt answers a status that the system cannot take for "not carried out"
// (121, or 31 as a broken connection); ERROR_RETRY is answered only where the write certainly
// did not reach the node, so that it is safe to send again. A block written in pieces ends with
// the status of the piece that failed; the pieces before it were carried out, and sending the
// whole block again writes the same bytes there.
//
//   call error                                status
//   ENODEV: the card or node went away        31   ERROR_GEN_FAILURE, as a broken connection
//   a node with no device file                121  ERROR_SEM_TIMEOUT (no node answers)
//   EACCES, EPERM                             5    ERROR_ACCESS_DENIED
//   ENOENT, ENXIO: the file is gone           2    ERROR_FILE_NOT_FOUND
//   EINVAL, EIO: a request the kernel refuses 87   ERROR_INVALID_PARAMETER
//   ENOMEM                                    8    ERROR_NOT_ENOUGH_MEMORY
//   anything else                             31   ERROR_GEN_FAILURE
#include "platform/firewire/firewire_statuses.h"

#include <cerrno>
#include <linux/firewire-constants.h>

namespace platform {
namespace {

struct ResponseCodeRow {
    std::uint32_t rcode;
    DWORD status;
    WriteFate write;
};

constexpr ResponseCodeRow RESPONSE_CODES[] = {
    {RCODE_COMPLETE, ERROR_SUCCESS, WriteFate::CarriedOut},
    {RCODE_CANCELLED, ERROR_SEM_TIMEOUT, WriteFate::InDoubt},
    {RCODE_NO_ACK, ERROR_SEM_TIMEOUT, WriteFate::InDoubt},
    {RCODE_BUSY, ERROR_RETRY, WriteFate::NotCarriedOut},
    {RCODE_SEND_ERROR, ERROR_RETRY, WriteFate::NotCarriedOut},
    {RCODE_GENERATION, ERROR_BUS_RESET, WriteFate::NotCarriedOut},
    {RCODE_ADDRESS_ERROR, ERROR_INVALID_ADDRESS, WriteFate::NotCarriedOut},
    {RCODE_TYPE_ERROR, ERROR_WRITE_PROTECT, WriteFate::NotCarriedOut},
    {RCODE_DATA_ERROR, ERROR_CRC, WriteFate::NotCarriedOut},
    {RCODE_CONFLICT_ERROR, ERROR_BUSY, WriteFate::NotCarriedOut},
};
constexpr ResponseCodeRow UNKNOWN_RESPONSE_CODE = {0, ERROR_GEN_FAILURE, WriteFate::InDoubt};

// The statuses the system reads as "the write may have been carried out".
constexpr bool StatusAdmitsDoubt(DWORD status)
{
    return status == ERROR_SEM_TIMEOUT || status == ERROR_GEN_FAILURE;
}

constexpr bool DoubtIsNeverHidden()
{
    for (const ResponseCodeRow& row : RESPONSE_CODES) {
        if (row.write == WriteFate::InDoubt && !StatusAdmitsDoubt(row.status)) {
            return false;
        }
        if (row.status == ERROR_RETRY && row.write != WriteFate::NotCarriedOut) {
            return false;
        }
    }
    return StatusAdmitsDoubt(UNKNOWN_RESPONSE_CODE.status);
}
static_assert(DoubtIsNeverHidden(), "a write in doubt must never be answered as safe to resend");

const ResponseCodeRow& RowOf(std::uint32_t rcode)
{
    for (const ResponseCodeRow& row : RESPONSE_CODES) {
        if (row.rcode == rcode) {
            return row;
        }
    }
    return UNKNOWN_RESPONSE_CODE;
}

}  // namespace

DWORD StatusOfResponseCode(std::uint32_t rcode) { return RowOf(rcode).status; }

WriteFate WriteFateOfResponseCode(std::uint32_t rcode) { return RowOf(rcode).write; }

DWORD StatusOfCallError(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ENXIO: return ERROR_FILE_NOT_FOUND;
    case EINVAL:
    case EIO: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace platform
