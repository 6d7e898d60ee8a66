// A handle of the kernel backend: one card, reached through its local node file, and the four
// bus driver requests served from the device files of the card's nodes. Node numbers are those
// of the latest bus reset each file has told; a node with no device file (link off, its
// configuration ROM not readable, still booting) does not answer.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/win32/bus_driver.h"
#include "platform/win32/byte_order.h"
#include "platform/firewire/firewire_node_file.h"
#include "platform/win32/kernel.h"
#include "platform/firewire/firewire_backend.h"

namespace platform {
namespace {

using firewire::NodeFile;

// A request for the current generation (generation 0) is sent again after a bus reset ended
// it, at most this often in all.
constexpr unsigned MAX_CURRENT_GENERATION_ATTEMPTS = 3;
// Device files looked at when the node files of a card are searched: bounds the listing.
constexpr std::size_t MAX_DEVICE_FILES = 256;
// Bus addresses are 48 bits.
constexpr std::uint64_t ADDRESS_MASK = 0xFFFF'FFFF'FFFF;
// The topology map in the local node's CSR space: three header quadlets (length and CRC,
// the map's own update count, node and self-ID counts), then the self-ID quadlets. The CSR's
// 1 KiB holds 256 quadlets, so at most 253 self-IDs.
constexpr std::size_t MAP_HEADER_SIZE = 12;
constexpr std::size_t MAP_COUNTS = 8;
constexpr std::size_t MAX_MAP_SELF_IDS = 253;
// Bus information block: the EUI-64 in quadlets 3 and 4, present when the block's length (the
// ROM's first byte) is at least 4.
constexpr std::size_t EUI64_HIGH_QUADLET = 3;
constexpr std::size_t EUI64_LOW_QUADLET = 4;
constexpr unsigned BUS_INFO_LENGTH_SHIFT = 24;
constexpr std::uint32_t GENERAL_BUS_INFO_LENGTH = 4;

// Stores the bytes at offset of data, as far as data reaches.
void PutWherePlace(std::span<BYTE> data, std::size_t offset, std::span<const BYTE> bytes)
{
    if (offset < data.size()) {
        const std::size_t room = std::min(bytes.size(), data.size() - offset);
        std::copy_n(bytes.begin(), room, data.begin() + static_cast<std::ptrdiff_t>(offset));
    }
}

void PutLe32WherePlace(std::span<BYTE> data, std::size_t offset, DWORD value)
{
    BYTE bytes[4];
    StoreLe32(bytes, value);
    PutWherePlace(data, offset, bytes);
}

void PutLe16WherePlace(std::span<BYTE> data, std::size_t offset, WORD value)
{
    BYTE bytes[2];
    StoreLe16(bytes, value);
    PutWherePlace(data, offset, bytes);
}

class FirewireConnection : public DeviceConnection {
public:
    FirewireConnection(FirewireCalls& calls, std::unique_ptr<NodeFile> local)
        : m_calls(calls), m_local(std::move(local))
    {}

    DWORD Exchange(DWORD code, const BYTE* input, DWORD inputSize, BYTE* output) override
    {
        std::lock_guard lock(m_mutex);  // one request at a time on the card's files
        try {
            std::vector<BYTE> buffer(input, input + inputSize);
            const DWORD status = Serve(code, buffer);
            if (status == ERROR_SUCCESS && inputSize != 0) {
                std::memcpy(output, buffer.data(), inputSize);
            }
            return status;
        } catch (const std::bad_alloc&) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }

private:
    DWORD Serve(DWORD code, std::vector<BYTE>& buffer)
    {
        switch (code) {
        case IOCTL_BUS_ASYNC_READ: return ServeAsync(false, buffer);
        case IOCTL_BUS_ASYNC_WRITE: return ServeAsync(true, buffer);
        case IOCTL_BUS_LOCAL_REQUEST: return ServeLocalRequest(buffer);
        case IOCTL_BUS_GET_LOCAL_NODE_ID: return ServeLocalNodeId(buffer);
        default: return ERROR_INVALID_FUNCTION;
        }
    }

    // --- Asynchronous reads and writes ----------------------------------------------------

    DWORD ServeAsync(bool write, std::vector<BYTE>& buffer)
    {
        if (buffer.size() < AsyncRequest::OVERHEAD) {
            return ERROR_INVALID_PARAMETER;
        }
        const DWORD length = LoadLe32(buffer.data() + AsyncRequest::LENGTH);
        if (length > buffer.size() - AsyncRequest::OVERHEAD) {
            return ERROR_INVALID_PARAMETER;
        }
        const WORD destination = LoadLe16(buffer.data() + AsyncRequest::DESTINATION_ID);
        const WORD node = destination & NODE_NUMBER_MASK;
        if ((destination >> NODE_NUMBER_BITS) != LOCAL_BUS_ID || node == BROADCAST_NODE) {
            return ERROR_SEM_TIMEOUT;  // no node of the card's bus has that ID
        }
        const std::uint64_t address =
            (static_cast<std::uint64_t>(LoadLe16(buffer.data() + AsyncRequest::ADR_HI)) << 32) |
            LoadLe32(buffer.data() + AsyncRequest::ADR_LO);
        const DWORD generation = LoadLe32(buffer.data() + AsyncRequest::GENERATION);
        const std::span<BYTE> payload(buffer.data() + AsyncRequest::PAYLOAD, length);

        DWORD status = ERROR_BUS_RESET;
        for (unsigned attempt = 0; attempt < MAX_CURRENT_GENERATION_ATTEMPTS; ++attempt) {
            if (status = CatchUp(); status != ERROR_SUCCESS) {
                return status;
            }
            NodeFile* file = FileOfNode(node);
            if (file == nullptr) {
                return ERROR_SEM_TIMEOUT;
            }
            // Generation 0 stands for the current one: the node file's latest.
            const DWORD sent = generation != 0 ? generation : file->State().generation;
            status = TransferInPieces(*file, write, address, sent, payload);
            if (status != ERROR_BUS_RESET || generation != 0) {
                return status;
            }
        }
        return status;
    }

    // Longer transfers go in pieces of the node's largest payload, in address order, not as a
    // failure: a block the device takes in one write (an upload block's 520 parameter bytes)
    // lands the same in two, and a node at S100 could otherwise never take one.
    DWORD TransferInPieces(NodeFile& file, bool write, std::uint64_t address, DWORD generation,
                           std::span<BYTE> payload)
    {
        const std::size_t piece = file.MaxPayload();
        std::size_t done = 0;
        // Bounded by the payload: every pass moves at least one byte, or sends the empty one.
        do {
            const std::size_t size = std::min(piece, payload.size() - done);
            const DWORD status = file.Transact(
                {write, (address + done) & ADDRESS_MASK, generation, payload.subspan(done, size)});
            if (status != ERROR_SUCCESS) {
                return status;
            }
            done += size;
        } while (done < payload.size());
        return ERROR_SUCCESS;
    }

    // --- The card's node files ------------------------------------------------------------

    // Brings every open file up to its latest bus reset and lets go of the files of nodes that
    // have gone. The card's own file gone means the card has: every request fails from then.
    DWORD CatchUp()
    {
        if (const DWORD status = m_local->CatchUp(); status != ERROR_SUCCESS) {
            return m_local->Gone() ? ERROR_GEN_FAILURE : status;
        }
        for (auto& file : m_nodes) {
            file->CatchUp();
        }
        std::erase_if(m_nodes, [](const std::unique_ptr<NodeFile>& file) { return file->Gone(); });
        return ERROR_SUCCESS;
    }

    NodeFile* FindOpenFile(WORD node) const
    {
        if (m_local->NodeNumber() == node) {
            return m_local.get();
        }
        for (const auto& file : m_nodes) {
            if (file->NodeNumber() == node) {
                return file.get();
            }
        }
        return nullptr;
    }

    // The file of the node with this number now; the device files are searched again when
    // none of the open ones is that node.
    NodeFile* FileOfNode(WORD node)
    {
        if (NodeFile* file = FindOpenFile(node)) {
            return file;
        }
        OpenNewNodeFiles();
        return FindOpenFile(node);
    }

    bool IsOpen(const std::string& path) const
    {
        return m_local->Path() == path ||
               std::any_of(m_nodes.begin(), m_nodes.end(),
                           [&](const auto& file) { return file->Path() == path; });
    }

    // Opens the device files of the card's nodes that are not open yet. Files that cannot be
    // opened are nodes this user may not reach: they answer as if they had no file.
    void OpenNewNodeFiles()
    {
        const auto files = m_calls.ListDeviceFiles();
        const std::size_t count = std::min(files.size(), MAX_DEVICE_FILES);
        for (std::size_t i = 0; i < count; ++i) {
            if (files[i].role == NodeFileRole::LocalNode || IsOpen(files[i].path)) {
                continue;
            }
            auto opening = NodeFile::Open(m_calls, files[i].path);
            if (opening.file && opening.file->Card() == m_local->Card() &&
                !opening.file->IsLocalNode()) {
                m_nodes.push_back(std::move(opening.file));
            }
        }
    }

    // --- Local requests -------------------------------------------------------------------

    DWORD ServeLocalRequest(std::vector<BYTE>& buffer)
    {
        if (buffer.size() < LocalRequest::MINIMUM_SIZE) {
            return ERROR_INVALID_PARAMETER;
        }
        const DWORD subCommand = LoadLe32(buffer.data() + LocalRequest::SUBCOMMAND);
        if (subCommand == LOCAL_REQ_UNIQUE_ID) {
            return buffer.size() < LocalRequest::UNIQUE_ID_MINIMUM_SIZE
                       ? ERROR_INVALID_PARAMETER
                       : ServeLocalUniqueId(buffer);
        }
        if (subCommand != LOCAL_REQ_READ_CSR) {
            return ERROR_INVALID_FUNCTION;
        }
        if (buffer.size() < LocalRequest::READ_DATA) {
            return ERROR_INVALID_PARAMETER;
        }
        const std::uint64_t address =
            (static_cast<std::uint64_t>(LoadLe16(buffer.data() + LocalRequest::READ_ADR_HI))
             << 32) |
            LoadLe32(buffer.data() + LocalRequest::READ_ADR_LO);
        const DWORD length = LoadLe32(buffer.data() + LocalRequest::READ_LENGTH);
        if (length > buffer.size() - LocalRequest::READ_DATA) {
            return ERROR_INVALID_PARAMETER;
        }
        const std::span<BYTE> data(buffer.data() + LocalRequest::READ_DATA, length);
        return address == TOPOLOGY_MAP_ADDRESS ? ReadTopologyMap(data)
                                               : ReadLocalSpace(address, data);
    }

    DWORD ServeLocalUniqueId(std::vector<BYTE>& buffer)
    {
        std::array<std::uint32_t, firewire::BUS_INFO_QUADLETS> busInfo{};
        std::size_t copied = 0;
        if (const DWORD status = m_local->ReadRom(busInfo, copied); status != ERROR_SUCCESS) {
            return status;
        }
        if (copied < busInfo.size() ||
            (busInfo[0] >> BUS_INFO_LENGTH_SHIFT) < GENERAL_BUS_INFO_LENGTH) {
            return ERROR_INVALID_ADDRESS;  // a ROM without an EUI-64 in its bus information
        }
        StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_LOW, busInfo[EUI64_LOW_QUADLET]);
        StoreLe32(buffer.data() + LocalRequest::UNIQUE_ID_HIGH, busInfo[EUI64_HIGH_QUADLET]);
        return ERROR_SUCCESS;
    }

    // A read of the local node's space at the current generation.
    DWORD ReadLocalSpace(std::uint64_t address, std::span<BYTE> data)
    {
        DWORD status = ERROR_BUS_RESET;
        for (unsigned attempt = 0; attempt < MAX_CURRENT_GENERATION_ATTEMPTS; ++attempt) {
            if (status = CatchUp(); status != ERROR_SUCCESS) {
                return status;
            }
            status = TransferInPieces(*m_local, false, address, m_local->State().generation, data);
            if (status != ERROR_BUS_RESET) {
                return status;
            }
        }
        return status;
    }

    // The topology map, read from the local node's CSR space at the generation of the card's
    // latest bus reset and labelled with that generation: the map's own update count is not a
    // bus generation, and the system sends the label back in every request.
    DWORD ReadTopologyMap(std::span<BYTE> data)
    {
        DWORD status = ERROR_BUS_RESET;
        for (unsigned attempt = 0; attempt < MAX_CURRENT_GENERATION_ATTEMPTS; ++attempt) {
            if (status = CatchUp(); status != ERROR_SUCCESS) {
                return status;
            }
            const DWORD generation = m_local->State().generation;
            std::array<BYTE, MAP_HEADER_SIZE> header{};
            status = TransferInPieces(*m_local, false, TOPOLOGY_MAP_ADDRESS, generation, header);
            if (status == ERROR_BUS_RESET) {
                continue;
            }
            if (status != ERROR_SUCCESS) {
                return status;
            }
            const DWORD counts = LoadBe32(header.data() + MAP_COUNTS);
            // The self-ID count comes from the bus: capped at what the CSR holds.
            const std::size_t selfIds = std::min<std::size_t>(counts & 0xFFFF, MAX_MAP_SELF_IDS);
            std::array<BYTE, 4 * MAX_MAP_SELF_IDS> packets{};
            const std::span<BYTE> read(packets.data(), 4 * selfIds);
            if (selfIds != 0) {
                status = TransferInPieces(*m_local, false, TOPOLOGY_MAP_ADDRESS + MAP_HEADER_SIZE,
                                          generation, read);
                if (status == ERROR_BUS_RESET) {
                    continue;
                }
                if (status != ERROR_SUCCESS) {
                    return status;
                }
            }
            std::fill(data.begin(), data.end(), BYTE{0});
            PutLe32WherePlace(data, TopologyMap::LENGTH_AND_CRC, LoadBe32(header.data()));
            PutLe32WherePlace(data, TopologyMap::GENERATION, generation);
            PutLe16WherePlace(data, TopologyMap::NODE_COUNT, static_cast<WORD>(counts >> 16));
            PutLe16WherePlace(data, TopologyMap::SELF_ID_COUNT, static_cast<WORD>(selfIds));
            PutWherePlace(data, TopologyMap::SELF_IDS, read);
            return ERROR_SUCCESS;
        }
        return status;
    }

    DWORD ServeLocalNodeId(std::vector<BYTE>& buffer)
    {
        if (buffer.size() < LOCAL_NODE_ID_SIZE) {
            return ERROR_INVALID_PARAMETER;
        }
        if (const DWORD status = CatchUp(); status != ERROR_SUCCESS) {
            return status;
        }
        StoreLe16(buffer.data(), static_cast<WORD>(m_local->State().localNodeId));
        return ERROR_SUCCESS;
    }

    std::mutex m_mutex;
    FirewireCalls& m_calls;
    std::unique_ptr<NodeFile> m_local;
    std::vector<std::unique_ptr<NodeFile>> m_nodes;  // the card's other nodes opened so far
};

}  // namespace

HANDLE OpenFirewireDevice(FirewireCalls& calls, LPCSTR path)
{
    auto opening = NodeFile::Open(calls, path);
    if (!opening.file) {
        SetLastError(opening.status);
        return INVALID_HANDLE_VALUE;
    }
    if (!opening.file->IsLocalNode()) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // a remote node's file is no card's interface
        return INVALID_HANDLE_VALUE;
    }
    return CreateHandleFor<FirewireConnection>(calls, std::move(opening.file));
}

}  // namespace platform
