// One table turns the kernel's answers into request statuses. Each row gives the status the
// simulated bus answers for the same case; a row marked "differs" is one whose meaning on a
// kernel is wider or other than the simulator's (docs/driver-protocol.md keeps the same
// table).
//
//   kernel answer          status                       case
//   RCODE_COMPLETE         0                            success
//   RCODE_CANCELLED        121  ERROR_SEM_TIMEOUT       no answer; differs: no response came
//                                                       within the kernel's split time-out
//   RCODE_NO_ACK           121  ERROR_SEM_TIMEOUT       no answer: no node acknowledged
//   RCODE_BUSY             121  ERROR_SEM_TIMEOUT       no answer; differs: the node stayed
//                                                       busy through the controller's retries
//   RCODE_SEND_ERROR       121  ERROR_SEM_TIMEOUT       no answer; differs: the controller
//                                                       could not send the request
//   RCODE_GENERATION       1111 ERROR_BUS_RESET         the request's generation is stale
//   RCODE_ADDRESS_ERROR    487  ERROR_INVALID_ADDRESS   the address is outside what the node
//                                                       maps
//   RCODE_TYPE_ERROR       19   ERROR_WRITE_PROTECT     a write to a read-only address; differs:
//                                                       also any transaction whose kind the
//                                                       node refuses at that address
//   RCODE_DATA_ERROR       23   ERROR_CRC               differs: the simulator answers it only
//                                                       for a fault rule that names it; the node
//                                                       could not deliver or take the data
//   RCODE_CONFLICT_ERROR   170  ERROR_BUSY              differs: as for a data error; the node
//                                                       saw a resource conflict
//   any other rcode        31   ERROR_GEN_FAILURE       a malformed reply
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

DWORD StatusOfResponseCode(std::uint32_t rcode)
{
    switch (rcode) {
    case RCODE_COMPLETE: return ERROR_SUCCESS;
    case RCODE_CANCELLED:
    case RCODE_NO_ACK:
    case RCODE_BUSY:
    case RCODE_SEND_ERROR: return ERROR_SEM_TIMEOUT;
    case RCODE_GENERATION: return ERROR_BUS_RESET;
    case RCODE_ADDRESS_ERROR: return ERROR_INVALID_ADDRESS;
    case RCODE_TYPE_ERROR: return ERROR_WRITE_PROTECT;
    case RCODE_DATA_ERROR: return ERROR_CRC;
    case RCODE_CONFLICT_ERROR: return ERROR_BUSY;
    default: return ERROR_GEN_FAILURE;
    }
}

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
