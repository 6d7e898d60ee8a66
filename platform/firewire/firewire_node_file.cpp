// A FireWire device file: opened, asked for its node's state, and used for one transaction at a
// time. The kernel queues a file's events in order (bus resets, responses); a read returns one
// event and blocks while none is queued (dequeue_event waits whatever the file's flags), so the
// file is read only once poll reports one.
#include "platform/firewire/firewire_node_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <linux/firewire-cdev.h>
#include <poll.h>

#include "platform/firewire/firewire_statuses.h"
#include "platform/win32/bus_driver.h"

namespace platform::firewire {
namespace {

// The ABI this client is written for: responses come as FW_CDEV_EVENT_RESPONSE (later versions
// add time stamps to them, which this client does not read).
constexpr std::uint32_t CLIENT_ABI_VERSION = 5;
// Close-on-exec: no program the updater starts inherits a card. O_NONBLOCK would change nothing:
// the kernel's read of these files waits for an event regardless.
constexpr int OPEN_FLAGS = O_RDWR | O_CLOEXEC;
// Events read while waiting for one response, and while catching up: bounds the reading of
// a file that others flood with events.
constexpr unsigned MAX_EVENTS_PER_WAIT = 64;
constexpr unsigned MAX_EVENTS_PER_CATCH_UP = 64;
// The kernel refuses longer requests, and any longer than 512 bytes at S100, doubling with each
// speed step.
constexpr std::size_t KERNEL_MAX_PAYLOAD = 4096;
constexpr std::size_t S100_MAX_PAYLOAD = 512;
constexpr unsigned FASTEST_SPEED_CODE = 3;  // S800: 4096 bytes already
// Bus information block, quadlet 2: max_rec in bits 15..12; 2^(max_rec + 1) bytes for 1..13.
constexpr std::size_t BUS_INFO_CAPABILITIES = 2;
constexpr unsigned MAX_REC_SHIFT = 12;
constexpr std::uint32_t MAX_REC_MASK = 0xF;
constexpr std::uint32_t MAX_REC_LARGEST = 13;
constexpr std::size_t EVENT_BUFFER_SIZE = sizeof(fw_cdev_event_response) + KERNEL_MAX_PAYLOAD;

std::size_t PayloadLimit(int speedCode, std::span<const std::uint32_t> busInfo)
{
    const unsigned speed = speedCode < 0 ? 0u : std::min<unsigned>(speedCode, FASTEST_SPEED_CODE);
    std::size_t limit = std::min(S100_MAX_PAYLOAD << speed, KERNEL_MAX_PAYLOAD);
    if (busInfo.size() > BUS_INFO_CAPABILITIES) {
        const std::uint32_t maxRec =
            (busInfo[BUS_INFO_CAPABILITIES] >> MAX_REC_SHIFT) & MAX_REC_MASK;
        if (maxRec >= 1 && maxRec <= MAX_REC_LARGEST) {
            limit = std::min(limit, std::size_t{2} << maxRec);
        }
    }
    return limit;
}

std::uint32_t TransactionCode(const Transaction& transaction)
{
    const bool quadlet = transaction.payload.size() == 4;
    if (transaction.write) {
        return quadlet ? TCODE_WRITE_QUADLET_REQUEST : TCODE_WRITE_BLOCK_REQUEST;
    }
    return quadlet ? TCODE_READ_QUADLET_REQUEST : TCODE_READ_BLOCK_REQUEST;
}

std::uint64_t UserPointer(const void* pointer)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// The status of a response to our own request: a read must bring back exactly the bytes asked.
DWORD Complete(const Response& response, const Transaction& transaction)
{
    const DWORD status = StatusOfResponseCode(response.rcode);
    if (status != ERROR_SUCCESS || transaction.write) {
        return status;
    }
    if (!response.whole || response.length != transaction.payload.size()) {
        return ERROR_GEN_FAILURE;  // a reply the request cannot be completed from
    }
    std::copy(response.payload.begin(), response.payload.end(), transaction.payload.begin());
    return ERROR_SUCCESS;
}

}  // namespace

NodeFile::NodeFile(FirewireCalls& calls, std::string path, int fd)
    : m_calls(calls), m_path(std::move(path)), m_fd(fd), m_event(EVENT_BUFFER_SIZE)
{}

NodeFile::~NodeFile() { m_calls.Close(m_fd); }

NodeFileOpening NodeFile::Open(FirewireCalls& calls, const std::string& path)
{
    NodeFileOpening opening;
    const int fd = calls.Open(path.c_str(), OPEN_FLAGS);
    if (fd < 0) {
        opening.error = -fd;
        // A node that went away between the listing and the open is as gone as a missing file.
        opening.status = -fd == ENODEV ? ERROR_FILE_NOT_FOUND : StatusOfCallError(-fd);
        return opening;
    }
    std::unique_ptr<NodeFile> file;
    try {
        file.reset(new NodeFile(calls, path, fd));
    } catch (const std::bad_alloc&) {
        calls.Close(fd);
        opening.status = ERROR_NOT_ENOUGH_MEMORY;
        return opening;
    }
    opening.status = file->Refresh();
    if (opening.status == ERROR_SUCCESS) {
        opening.file = std::move(file);
    } else if (file->m_gone) {
        opening.status = ERROR_FILE_NOT_FOUND;  // shut down between the listing and the open
    }
    return opening;
}

// The kernel sets a node's speed again when it reads its ROM again or revives the device, and
// max_rec comes from the ROM: both are asked anew with the state.
DWORD NodeFile::Refresh()
{
    if (m_gone) {
        return ERROR_GEN_FAILURE;
    }
    std::uint32_t busInfo[BUS_INFO_QUADLETS] = {};
    fw_cdev_event_bus_reset reset{};
    fw_cdev_get_info info{};
    info.version = CLIENT_ABI_VERSION;
    info.rom_length = sizeof busInfo;
    info.rom = UserPointer(busInfo);
    info.bus_reset = UserPointer(&reset);
    const int result = m_calls.Ioctl(m_fd, FW_CDEV_IOC_GET_INFO, &info);
    if (result < 0) {
        return Fail(-result);
    }
    m_card = info.card;
    m_state = ParseBusReset(std::span(reinterpret_cast<const BYTE*>(&reset), sizeof reset));
    // rom_length tells the whole ROM's length, which may be more than the copy holds.
    const std::size_t copied = std::min<std::size_t>(info.rom_length, sizeof busInfo) / 4;
    const int speed = m_calls.Ioctl(m_fd, FW_CDEV_IOC_GET_SPEED, nullptr);
    if (speed == -ENODEV) {
        return Fail(ENODEV);
    }
    m_maxPayload = PayloadLimit(speed, std::span<const std::uint32_t>(busInfo, copied));
    return ERROR_SUCCESS;
}

WORD NodeFile::NodeNumber() const { return static_cast<WORD>(m_state.nodeId & NODE_NUMBER_MASK); }

bool NodeFile::HoldsNodeAt(WORD node, std::uint32_t generation) const
{
    return !m_gone && m_state.generation == generation && NodeNumber() == node;
}

DWORD NodeFile::Fail(int error)
{
    if (error == ENODEV) {
        m_gone = true;
        return ERROR_GEN_FAILURE;
    }
    return StatusOfCallError(error);
}

DWORD NodeFile::ReadEvent(Event& event)
{
    const long got = m_calls.Read(m_fd, m_event.data(), m_event.size());
    if (got < 0) {
        return Fail(static_cast<int>(-got));
    }
    // The kernel returns at most the bytes asked for; anything else is not an event.
    const auto size = std::min(static_cast<std::size_t>(got), m_event.size());
    event = ParseEvent(std::span<const BYTE>(m_event.data(), size));
    if (event.kind == EventKind::BusReset) {
        // What the kernel reports now is at least as new as the event, and brings the speed
        // and ROM it has read since.
        m_state = event.busState;
        return Refresh();
    }
    return ERROR_SUCCESS;
}

DWORD NodeFile::TakeReady(int ready)
{
    if (ready < 0) {
        return Fail(-ready);
    }
    if (ready == 0) {
        return ERROR_SUCCESS;
    }
    if ((ready & POLLIN) == 0) {
        m_gone = true;  // hung up: the device was shut down
        return ERROR_GEN_FAILURE;
    }
    Event event;
    return ReadEvent(event);
}

DWORD NodeFile::Await(int timeoutMs)
{
    if (m_gone) {
        return ERROR_GEN_FAILURE;
    }
    int ready = m_calls.Poll(m_fd, POLLIN, timeoutMs);
    if (ready == -EINTR) {
        ready = 0;  // woken early: the caller's bounded wait goes on
    }
    return TakeReady(ready);
}

DWORD NodeFile::CatchUp()
{
    if (m_gone) {
        return ERROR_GEN_FAILURE;
    }
    for (unsigned read = 0; read < MAX_EVENTS_PER_CATCH_UP; ++read) {
        const int ready = m_calls.Poll(m_fd, POLLIN, 0);
        if (ready == -EINTR) {
            continue;
        }
        if (ready == 0) {
            break;
        }
        if (const DWORD status = TakeReady(ready); status != ERROR_SUCCESS) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

DWORD NodeFile::Transact(const Transaction& transaction)
{
    if (m_gone) {
        return ERROR_GEN_FAILURE;
    }
    const std::uint64_t closure = m_nextClosure++;
    fw_cdev_send_request request{};
    request.tcode = TransactionCode(transaction);
    request.length = static_cast<std::uint32_t>(transaction.payload.size());
    request.offset = transaction.offset;
    request.closure = closure;
    request.data = transaction.write ? UserPointer(transaction.payload.data()) : 0;
    request.generation = transaction.generation;
    const int sent = m_calls.Ioctl(m_fd, FW_CDEV_IOC_SEND_REQUEST, &request);
    if (sent < 0) {
        return Fail(-sent);
    }
    return WaitForResponse(closure, transaction);
}

DWORD NodeFile::WaitForResponse(std::uint64_t closure, const Transaction& transaction)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(RESPONSE_WAIT_LIMIT_MS);
    for (unsigned read = 0; read < MAX_EVENTS_PER_WAIT; ++read) {
        const int ready = m_calls.Poll(m_fd, POLLIN, MillisecondsLeft(deadline));
        if (ready == -EINTR) {
            continue;
        }
        if (ready < 0) {
            return Fail(-ready);
        }
        if (ready == 0) {
            return ERROR_SEM_TIMEOUT;  // no response within the limit: no answer
        }
        if ((ready & POLLIN) == 0) {
            m_gone = true;
            return ERROR_GEN_FAILURE;
        }
        Event event;
        if (const DWORD status = ReadEvent(event); status != ERROR_SUCCESS) {
            return status;
        }
        // Bus resets have updated the state; responses to requests given up earlier are
        // passed over.
        if (event.kind == EventKind::Response && event.response.closure == closure) {
            return Complete(event.response, transaction);
        }
    }
    return ERROR_SEM_TIMEOUT;
}

DWORD NodeFile::ReadRom(std::span<std::uint32_t> quadlets, std::size_t& copied)
{
    copied = 0;
    if (m_gone) {
        return ERROR_GEN_FAILURE;
    }
    fw_cdev_get_info info{};
    info.version = CLIENT_ABI_VERSION;
    info.rom_length = static_cast<std::uint32_t>(quadlets.size_bytes());
    info.rom = UserPointer(quadlets.data());
    const int result = m_calls.Ioctl(m_fd, FW_CDEV_IOC_GET_INFO, &info);
    if (result < 0) {
        return Fail(-result);
    }
    copied = std::min<std::size_t>(info.rom_length, quadlets.size_bytes()) / 4;
    return ERROR_SUCCESS;
}

}  // namespace platform::firewire
