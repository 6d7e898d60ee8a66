// Writes the seed corpora of the fuzz targets: a few valid cases of each input layout, the
// starting points from which the fuzzers mutate. Run it after a layout changes:
//   build/tests/fuzz_seed_writer tests/fuzz/corpus
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bus/byte_fields.h"
#include "bus/node_enumeration.h"
#include "device/device_layout.h"
#include "device/fw_loader.h"
#include "image/image_file.h"
#include "image/image_writer.h"
#include "tests/device/fake_device.h"
#include "tests/fuzz/fuzz_layouts.h"

namespace {

namespace fs = std::filesystem;

bool WriteSeed(const fs::path& folder, const std::string& name, const std::vector<BYTE>& bytes)
{
    fs::create_directories(folder);
    std::ofstream file(folder / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) {
        std::fprintf(stderr, "fuzz_seed_writer: cannot write %s\n", (folder / name).c_str());
        return false;
    }
    return true;
}

// --- image_file ---------------------------------------------------------------------------------

// An image of size bytes from the image writer: filler 0x5A, the header at markerAt, version
// "1.05", its sum made 0xFF.
std::vector<BYTE> Image(std::size_t size, std::size_t markerAt)
{
    std::vector<BYTE> image;
    const ImageWrite made = MakeImage(
        {size, markerAt, {1, 5}, {}}, [](std::size_t) { return BYTE{0x5A}; }, image);
    if (made != ImageWrite::Ok) {
        std::fprintf(stderr, "fuzz_seed_writer: image of %zu bytes: %s\n", size,
                     DescribeImageWrite(made));
    }
    return image;
}

bool WriteImageSeeds(const fs::path& folder)
{
    const std::vector<BYTE> full = Image(160, 16);
    const std::vector<BYTE> markerAt0 = Image(68, 0);
    if (full.empty() || markerAt0.empty()) {
        return false;
    }
    std::vector<BYTE> badSum = full;
    SealImageSum(badSum, IMAGE_BYTE_SUM - 1);
    const std::vector<BYTE> truncated(full.begin(), full.begin() + 16 + IMAGE_HEADER_SIZE - 1);
    return WriteSeed(folder, "valid-1.05", full) && WriteSeed(folder, "marker-at-0", markerAt0) &&
           WriteSeed(folder, "bad-sum", badSum) && WriteSeed(folder, "header-cut-short", truncated);
}

// --- topology_scan ------------------------------------------------------------------------------

using Topology = fuzz::TopologyInput;

// Self-ID packet 0 in bus byte order: phy ID, link active, more packets.
void PutSelfId(std::vector<BYTE>& input, DWORD j, BYTE phy, bool linkActive, bool more)
{
    const DWORD packet = 0x80000000u | (static_cast<DWORD>(phy) << 24) |
                         (linkActive ? 0x00400000u : 0) | (more ? 1u : 0);
    StoreQuadlet(input.data() + Topology::MAP_DATA + TopologyMap::SELF_IDS + 4 * j, packet);
}

void PutMapCounts(std::vector<BYTE>& input, WORD nodes, WORD selfIds)
{
    BYTE* map = input.data() + Topology::MAP_DATA;
    StoreLe32(map + TopologyMap::GENERATION, 7);
    StoreLe16(map + TopologyMap::NODE_COUNT, nodes);
    StoreLe16(map + TopologyMap::SELF_ID_COUNT, selfIds);
}

// The adapter alone on its bus.
std::vector<BYTE> LonelyAdapter()
{
    std::vector<BYTE> input(Topology::MAP_DATA + TopologyMap::SELF_IDS + 4, 0);
    PutMapCounts(input, 1, 1);
    PutSelfId(input, 0, 0, true, false);
    return input;
}

// The local node 1, a general ROM, a minimal ROM, an inactive link, a node with two
// continuation packets, and a node that answers only from the second pass on.
std::vector<BYTE> MixedBus()
{
    std::vector<BYTE> input(Topology::MAP_DATA + TopologyMap::SELF_IDS + 4 * 8, 0);
    input[Topology::LOCAL_NODE_REPLY] = 0xC1;
    const BYTE romFirstBytes[] = {4, 0, 1, 4, 4, 4};
    for (BYTE n = 0; n < 6; ++n) {
        input[Topology::ROM_FIRST_BYTES + n] = romFirstBytes[n];
    }
    input[Topology::FAULT_BITS + 5] = 0x01;
    PutMapCounts(input, 6, 8);
    PutSelfId(input, 0, 0, true, false);
    PutSelfId(input, 1, 1, true, false);
    PutSelfId(input, 2, 2, true, false);
    PutSelfId(input, 3, 3, false, false);
    PutSelfId(input, 4, 4, true, true);
    PutSelfId(input, 5, 4, true, true);  // continuations carry the same phy ID
    PutSelfId(input, 6, 4, true, false);
    PutSelfId(input, 7, 5, true, false);
    return input;
}

// Two adapters with 63 nodes each: more than the node list holds. It spans the whole layout,
// so that libFuzzer's default input length does too.
std::vector<BYTE> TwoFullBuses()
{
    std::vector<BYTE> input(Topology::SIZE, 0);
    input[Topology::FLAGS] = Topology::FLAG_TWO_ADAPTERS;
    PutMapCounts(input, MAX_NODES, MAX_NODES);
    for (BYTE n = 0; n < MAX_NODES; ++n) {
        input[Topology::ROM_FIRST_BYTES + n] = 4;
        PutSelfId(input, n, n, true, false);
    }
    return input;
}

bool WriteTopologySeeds(const fs::path& folder)
{
    return WriteSeed(folder, "lonely-adapter", LonelyAdapter()) &&
           WriteSeed(folder, "mixed-bus", MixedBus()) &&
           WriteSeed(folder, "two-full-buses", TwoFullBuses());
}

// --- discovery ----------------------------------------------------------------------------------

using Discovery = fuzz::DiscoveryInput;

void PutQuadlet(std::vector<BYTE>& input, std::size_t window, DWORD offset, DWORD value)
{
    StoreQuadlet(input.data() + window + offset, value);
}

// Where the healthy device keeps its records in the register window.
constexpr DWORD NICKNAME_SECTION = 0x100;
constexpr DWORD NICKNAME_RECORD = 0x40;  // from the section + 4
constexpr DWORD VENDOR_TABLE = 0x200;
constexpr DWORD VENDOR_BLOCK = 0x40;  // from the table
constexpr DWORD SETTINGS = 0x100;     // from the block

// The local node 0 and the device at node 1, with the ROM given; the nickname "Studio A", the
// vendor block with the stored vendor ID given, and the loader's image "dice" 1.05.
std::vector<BYTE> Device(const std::vector<DWORD>& rom, DWORD storedVendorId)
{
    std::vector<BYTE> input(Discovery::SIZE, 0);
    input[Discovery::SELF_ID_COUNT] = 2;
    input[Discovery::NODE_COUNT_FIELD] = 2;
    input[Discovery::GENERATION] = 3;
    StoreQuadlet(input.data() + Discovery::SELF_IDS, 0x80400000u);
    StoreQuadlet(input.data() + Discovery::SELF_IDS + 4, 0x81400000u);
    for (std::size_t q = 0; q < rom.size() && q < Discovery::ROM_SIZE / 4; ++q) {
        PutQuadlet(input, Discovery::ROM, static_cast<DWORD>(4 * q), rom[q]);
    }

    const std::size_t regs = Discovery::REGISTERS;
    PutQuadlet(input, regs, NICKNAME_SECTION_POINTER - REGISTER_BASE, NICKNAME_SECTION);
    PutQuadlet(input, regs, NICKNAME_SECTION + NICKNAME_RECORD_POINTER, NICKNAME_RECORD);
    const DWORD record = NICKNAME_SECTION + NICKNAME_RECORD_BASE + NICKNAME_RECORD;
    PutQuadlet(input, regs, record, 0x08537475);      // 8, "Stu"
    PutQuadlet(input, regs, record + 4, 0x64696F20);  // "dio "
    PutQuadlet(input, regs, record + 8, 0x41000000);  // "A"

    PutQuadlet(input, regs, VENDOR_TABLE_POINTER - REGISTER_BASE, VENDOR_TABLE);
    PutQuadlet(input, regs, VENDOR_TABLE + VendorTable::COUNT, 1);
    const DWORD entry = VENDOR_TABLE + VendorTable::ENTRIES;
    PutQuadlet(input, regs, entry + VendorTable::ENTRY_VENDOR_ID, MAKER_VENDOR_ID);
    PutQuadlet(input, regs, entry + VendorTable::ENTRY_TAG, MAKER_ENTRY_TAG);
    PutQuadlet(input, regs, entry + VendorTable::ENTRY_BLOCK_OFFSET, VENDOR_BLOCK);
    const DWORD block = VENDOR_TABLE + VENDOR_BLOCK;
    PutQuadlet(input, regs, block + VendorBlock::LOCK, VENDOR_LOCK_FREE);
    PutQuadlet(input, regs, block + VendorBlock::SETTINGS_ADR_HI, 0);  // AdrHi 0xFFFF
    PutQuadlet(input, regs, block + VendorBlock::SETTINGS_OFFSET, SETTINGS);
    PutQuadlet(input, regs, block + SETTINGS + VendorSettings::VENDOR_ID, storedVendorId);

    const std::size_t loader = Discovery::LOADER;
    const DWORD params = LOADER_REG_PARAMS - Discovery::LOADER_ADR_LO;
    PutQuadlet(input, loader, params, 0x65636964);  // "dice", packed low byte first
    PutQuadlet(input, loader, params + 4 * IMAGE_DESCRIPTOR_MAJOR_QUADLET, 1);
    PutQuadlet(input, loader, params + 4 * IMAGE_DESCRIPTOR_MINOR_QUADLET, 5);
    return input;
}

bool WriteDiscoverySeeds(const fs::path& folder)
{
    const auto healthy = fake::ConfigRom()
                             .Vendor(MAKER_VENDOR_ID)
                             .Model(MODEL_ID_A)
                             .ModelName("Studio Interface")
                             .Quadlets();
    const auto modelFirst =
        fake::ConfigRom().Model(MODEL_ID_B).Entry(0x0C, 0x83C0).Vendor(MAKER_VENDOR_ID).Quadlets();
    const auto excluded =
        fake::ConfigRom().Vendor(FAULTY_VENDOR_ID).Model(MODEL_ID_B).ModelName("Other").Quadlets();
    return WriteSeed(folder, "healthy-target", Device(healthy, STORED_MAKER_VENDOR_ID)) &&
           WriteSeed(folder, "faulty-vendor-id", Device(healthy, STORED_FAULTY_VENDOR_ID)) &&
           WriteSeed(folder, "model-first-no-name", Device(modelFirst, STORED_MAKER_VENDOR_ID)) &&
           WriteSeed(folder, "excluded-pair", Device(excluded, STORED_MAKER_VENDOR_ID));
}

// One request of kernel_events and its answer: the fixed part, then events and response data.
std::vector<BYTE> KernelRequest(BYTE request, std::uint16_t length, BYTE flags, DWORD rcode,
                                const std::vector<std::vector<BYTE>>& events,
                                std::size_t responseBytes)
{
    using Kernel = fuzz::KernelEventsInput;
    std::vector<BYTE> input(Kernel::FIXED_SIZE, 0);
    input[Kernel::REQUEST] = request;
    input[Kernel::LENGTH] = static_cast<BYTE>(length);
    input[Kernel::LENGTH + 1] = static_cast<BYTE>(length >> 8);
    input[Kernel::FLAGS] = flags;
    StoreLe32(input.data() + Kernel::RCODE, rcode);
    input[Kernel::EVENT_COUNT] = static_cast<BYTE>(events.size());
    for (const auto& event : events) {
        input.push_back(static_cast<BYTE>(event.size()));
        input.insert(input.end(), event.begin(), event.end());
    }
    for (std::size_t i = 0; i < responseBytes; ++i) {
        input.push_back(static_cast<BYTE>(0x30 + i));
    }
    return input;
}

bool WriteKernelEventSeeds(const fs::path& folder)
{
    using Kernel = fuzz::KernelEventsInput;
    constexpr DWORD RCODE_GENERATION = 0x13;
    // A response cut after its type, and an event of a kind the backend does not read.
    const std::vector<BYTE> cutResponse = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    const std::vector<BYTE> otherKind(24, 0x03);
    return WriteSeed(folder, "quadlet-read", KernelRequest(0, 4, 0, 0, {}, 4)) &&
           WriteSeed(folder, "upload-block-write-in-pieces",
                     KernelRequest(Kernel::REQUEST_WRITE, 520, 0, 0, {}, 0)) &&
           WriteSeed(folder, "bus-reset-under-a-current-read",
                     KernelRequest(Kernel::REQUEST_CURRENT_GENERATION, 8, Kernel::FLAG_RESET_FIRST,
                                   RCODE_GENERATION, {}, 0)) &&
           WriteSeed(
               folder, "stray-events-before-the-response",
               KernelRequest(0, 16, Kernel::FLAG_STAMP_CLOSURE, 0, {cutResponse, otherKind}, 16)) &&
           WriteSeed(folder, "no-response",
                     KernelRequest(0, 4, Kernel::FLAG_NO_RESPONSE, 0, {}, 0));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_writer CORPUS_FOLDER\n");
        return 2;
    }
    const fs::path corpus(argv[1]);
    const bool ok = WriteImageSeeds(corpus / "image_file") &&
                    WriteTopologySeeds(corpus / "topology_scan") &&
                    WriteDiscoverySeeds(corpus / "discovery") &&
                    WriteKernelEventSeeds(corpus / "kernel_events");
    return ok ? 0 : 1;
}
