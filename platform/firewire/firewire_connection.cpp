// A handle of the kernel backend: one card, reached through its local node file, and the four
// bus driver requests served from the device files of the card's nodes. A request for a node
// at a generation goes through the file that holds that node at that generation, as the kernel
// reports it; a node with no device file (link off, its configuration ROM not readable, still
// booting) does not answer.
//
// At a bus reset the kernel gives every device its new node ID and generation at once
// (fw_node_event): requests through a file go to the new node ID, and GET_INFO reports it. The
// file's bus reset event comes later: soon for the local node and nodes that only moved, about
// 500 ms and a ROM re-read later for a node that initiated the reset or came back. A departed
// device's file lingers for 2 s after the last reset (fw_device_shutdown) with the node ID it
// last held, and is revived if the node comes back with the same ROM (lookup_existing_device);
// a new device takes the lowest free minor. So files are matched to nodes by the generation
// they are known at, brought up to date with GET_INFO, and waited for when one may yet be
// revived; a file known at another generation is never used.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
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
// The longest a request waits for the kernel to catch up with a bus reset: for the generation
// after the one a reset's window refused (the OHCI driver refuses every request until it has
// handled the self-IDs), or for a departed device's file to be revived at the request's
// generation (the kernel reads a returning node's ROM 500 ms after the reset) or shut down (2 s
// after the latest reset).
constexpr int BUS_RESET_WAIT_LIMIT_MS = 2000;
// Such a wait asks the kernel again this often: a generation changes before the local file's
// event tells it, and a revived file is known by GET_INFO before its event.
constexpr int BUS_RESET_WAIT_SLICE_MS = 50;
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
            // Generation 0 stands for the current one: the card's, as the kernel reports it now.
            DWORD sent = generation;
            if (sent == 0) {
                if (status = CurrentGeneration(sent); status != ERROR_SUCCESS) {
                    return status;
                }
            }
            NodeFile* file = nullptr;
            status = FileAt(node, sent, file);
            if (status == ERROR_SUCCESS) {
                status = TransferInPieces(*file, write, address, sent, payload);
            }
            if (status != ERROR_BUS_RESET || generation != 0) {
                return status;
            }
            if (status = WaitForGenerationAfter(sent); status != ERROR_SUCCESS) {
                return status;
            }
            status = ERROR_BUS_RESET;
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

    // Reads what every open file has queued, and lets go of the files of devices shut down. The
    // card's own file gone means the card has: every request fails from then.
    DWORD CatchUp()
    {
        if (const DWORD status = m_local->CatchUp(); status != ERROR_SUCCESS) {
            return m_local->Gone() ? ERROR_GEN_FAILURE : status;
        }
        for (auto& file : m_nodes) {
            file->CatchUp();
        }
        DropGoneFiles();
        return ERROR_SUCCESS;
    }

    void DropGoneFiles()
    {
        std::erase_if(m_nodes, [](const std::unique_ptr<NodeFile>& file) { return file->Gone(); });
    }

    // The card's generation now, as the kernel reports it (its local node file's event may be
    // later).
    DWORD CurrentGeneration(DWORD& generation)
    {
        if (const DWORD status = m_local->Refresh(); status != ERROR_SUCCESS) {
            return m_local->Gone() ? ERROR_GEN_FAILURE : status;
        }
        generation = m_local->State().generation;
        return ERROR_SUCCESS;
    }

    NodeFile* Holding(WORD node, DWORD generation) const
    {
        if (m_local->HoldsNodeAt(node, generation)) {
            return m_local.get();
        }
        for (const auto& file : m_nodes) {
            if (file->HoldsNodeAt(node, generation)) {
                return file.get();
            }
        }
        return nullptr;
    }

    // Files known at another generation than this one; once brought up to date, those are
    // departed devices' files that linger.
    std::vector<NodeFile*> FilesNotAt(DWORD generation) const
    {
        std::vector<NodeFile*> files;
        for (const auto& file : m_nodes) {
            if (!file->Gone() && file->State().generation != generation) {
                files.push_back(file.get());
            }
        }
        return files;
    }

    void RefreshFilesNotAt(DWORD generation)
    {
        if (m_local->State().generation != generation) {
            m_local->Refresh();
        }
        for (NodeFile* file : FilesNotAt(generation)) {
            file->Refresh();
        }
        DropGoneFiles();
    }

    // The file that holds this node at this generation. A file that lags is brought up to date
    // with GET_INFO; where none holds the node and a departed device's file lingers, it may yet
    // be revived at this generation, and is waited for. A request whose generation the bus has
    // left ends stale; one for a node that no file holds ends unanswered, as a node without a
    // file does.
    DWORD FileAt(WORD node, DWORD generation, NodeFile*& found)
    {
        found = Holding(node, generation);
        if (found == nullptr) {
            RefreshFilesNotAt(generation);
            found = Holding(node, generation);
        }
        if (found != nullptr) {
            return ERROR_SUCCESS;
        }
        DWORD current = 0;
        if (const DWORD status = CurrentGeneration(current); status != ERROR_SUCCESS) {
            return status;
        }
        if (current != generation) {
            return ERROR_BUS_RESET;
        }
        OpenNewNodeFiles(current);
        if (found = Holding(node, generation); found != nullptr) {
            return ERROR_SUCCESS;
        }
        if (const DWORD status = WaitForRevival(node, generation); status != ERROR_SUCCESS) {
            return status;
        }
        if (found = Holding(node, generation); found != nullptr) {
            return ERROR_SUCCESS;
        }
        if (const DWORD status = CurrentGeneration(current); status != ERROR_SUCCESS) {
            return status;
        }
        return current != generation ? ERROR_BUS_RESET : ERROR_SEM_TIMEOUT;
    }

    // Waits, bounded, while files linger that may be revived at this generation, until one holds
    // the node, they are shut down, or the bus moves on.
    DWORD WaitForRevival(WORD node, DWORD generation)
    {
        for (int waited = 0; waited < BUS_RESET_WAIT_LIMIT_MS; waited += BUS_RESET_WAIT_SLICE_MS) {
            const std::vector<NodeFile*> lingering = FilesNotAt(generation);
            if (lingering.empty()) {
                return ERROR_SUCCESS;
            }
            lingering.front()->Await(BUS_RESET_WAIT_SLICE_MS);
            for (NodeFile* file : lingering) {
                file->CatchUp();
                file->Refresh();
            }
            DropGoneFiles();
            DWORD current = 0;
            if (const DWORD status = CurrentGeneration(current); status != ERROR_SUCCESS) {
                return status;
            }
            if (Holding(node, generation) != nullptr || current != generation) {
                return ERROR_SUCCESS;
            }
        }
        return ERROR_SUCCESS;
    }

    // Waits, bounded, for the card's next generation after a request at this one was refused as
    // stale: in a reset's window the kernel still reports the generation it refuses.
    DWORD WaitForGenerationAfter(DWORD generation)
    {
        for (int waited = 0; waited < BUS_RESET_WAIT_LIMIT_MS; waited += BUS_RESET_WAIT_SLICE_MS) {
            DWORD current = 0;
            if (const DWORD status = CurrentGeneration(current); status != ERROR_SUCCESS) {
                return status;
            }
            if (current != generation) {
                return ERROR_SUCCESS;
            }
            if (m_local->Await(BUS_RESET_WAIT_SLICE_MS) != ERROR_SUCCESS && m_local->Gone()) {
                return ERROR_GEN_FAILURE;
            }
        }
        return ERROR_SUCCESS;
    }

    // Whether a file of this name is open for a device not shut down: a shut-down device's
    // minor may name a new device now.
    bool IsOpen(const std::string& path) const
    {
        return m_local->Path() == path ||
               std::any_of(m_nodes.begin(), m_nodes.end(),
                           [&](const auto& file) { return file->Path() == path && !file->Gone(); });
    }

    // Opens the device files of the card's nodes that are not open yet. A file found to be no
    // remote node of this card, or one that cannot be opened (a node this user may not reach,
    // which answers as if it had no file), is passed over until the card's next generation:
    // only a bus reset brings the card a new node, which may then have the name of a file passed
    // over (the kernel gives a new device the lowest free minor).
    void OpenNewNodeFiles(DWORD generation)
    {
        const auto files = m_calls.ListDeviceFiles();
        const std::size_t count = std::min(files.size(), MAX_DEVICE_FILES);
        std::map<std::string, DWORD> passedOver;  // of the files listed now
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& path = files[i].path;
            if (files[i].role == NodeFileRole::LocalNode || IsOpen(path)) {
                continue;
            }
            if (const auto seen = m_passedOver.find(path);
                seen != m_passedOver.end() && seen->second == generation) {
                passedOver.insert(*seen);
                continue;
            }
            auto opening = NodeFile::Open(m_calls, path);
            if (opening.file && opening.file->Card() == m_local->Card() &&
                !opening.file->IsLocalNode()) {
                m_nodes.push_back(std::move(opening.file));
            } else if (opening.status != ERROR_FILE_NOT_FOUND) {
                passedOver[path] = generation;  // a file that vanished is not listed again
            }
        }
        m_passedOver = std::move(passedOver);
        DropGoneFiles();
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
            DWORD generation = 0;
            if (status = CatchUp(); status == ERROR_SUCCESS) {
                status = CurrentGeneration(generation);
            }
            if (status != ERROR_SUCCESS) {
                return status;
            }
            status = TransferInPieces(*m_local, false, address, generation, data);
            if (status != ERROR_BUS_RESET) {
                return status;
            }
            if (status = WaitForGenerationAfter(generation); status != ERROR_SUCCESS) {
                return status;
            }
            status = ERROR_BUS_RESET;
        }
        return status;
    }

    // The topology map, read from the local node's CSR space at the card's current generation
    // and labelled with that generation: the map's own update count is not a bus generation, and
    // the system sends the label back in every request. A read that a reset's window refuses is
    // read again at the next generation.
    DWORD ReadTopologyMap(std::span<BYTE> data)
    {
        DWORD status = ERROR_BUS_RESET;
        for (unsigned attempt = 0; attempt < MAX_CURRENT_GENERATION_ATTEMPTS; ++attempt) {
            DWORD generation = 0;
            if (status = CatchUp(); status == ERROR_SUCCESS) {
                status = CurrentGeneration(generation);
            }
            if (status != ERROR_SUCCESS) {
                return status;
            }
            std::array<BYTE, MAP_HEADER_SIZE> header{};
            status = TransferInPieces(*m_local, false, TOPOLOGY_MAP_ADDRESS, generation, header);
            if (status == ERROR_BUS_RESET) {
                if (status = WaitForGenerationAfter(generation); status != ERROR_SUCCESS) {
                    return status;
                }
                status = ERROR_BUS_RESET;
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
                    if (status = WaitForGenerationAfter(generation); status != ERROR_SUCCESS) {
                        return status;
                    }
                    status = ERROR_BUS_RESET;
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
        DWORD generation = 0;
        if (const DWORD status = CatchUp(); status != ERROR_SUCCESS) {
            return status;
        }
        if (const DWORD status = CurrentGeneration(generation); status != ERROR_SUCCESS) {
            return status;
        }
        StoreLe16(buffer.data(), static_cast<WORD>(m_local->State().localNodeId));
        return ERROR_SUCCESS;
    }

    std::mutex m_mutex;
    FirewireCalls& m_calls;
    std::unique_ptr<NodeFile> m_local;
    std::vector<std::unique_ptr<NodeFile>> m_nodes;  // the card's other nodes opened so far
    // Device files that are no remote node of this card, or that could not be opened, with the
    // card's generation when they were found so.
    std::map<std::string, DWORD> m_passedOver;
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
