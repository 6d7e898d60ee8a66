// The simulated bus: the topology map with its self-ID packets, and the nodes' configuration
// ROMs (layout, keys, text leaves, CRCs), read the way the tool reads them.
#include <map>

#include <gtest/gtest.h>

#include "tests/sim/sim_client.h"
#include "tests/support/simulator.h"

namespace simtest {
namespace {

using test::Simulator;

// A daisy chain, root last: node 0 another vendor's device, node 1 a target device with five
// ports, node 2 link inactive, node 3 the host with two ports, node 4 a minimal ROM, node 5 a
// device still booting.
const char* const kChain = R"({
  "adapters": [ { "generation": 3, "nodes": [
    { "kind": "other", "vendor_id": "0x00C0FE", "model_id": "0x000210",
      "eui64": "0x00C0FE0000A10210", "model_name": "Patchbay 16" },
    { "kind": "device", "ports": 5, "vendor_id": "0x00B7C4", "model_id": "0x140022",
      "eui64": "0x00B7C40100001A2B", "vendor_name": "Ostrana",
      "model_name": "Tessel 810 Audio Interface" },
    { "kind": "link_inactive" },
    { "kind": "local", "ports": 2 },
    { "kind": "minimal_rom", "vendor_id": "0x00ABCD" },
    { "kind": "booting", "boot_reads": 2 } ] } ]
})";

class SimBus : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(sim.Start(kChain)); }

    // The ROM of a node, read one quadlet at a time until a read fails.
    std::vector<std::uint32_t> ReadRom(Client& client, std::uint8_t node)
    {
        std::vector<std::uint32_t> rom;
        for (std::uint64_t q = 0; q < 256; ++q) {
            auto quadlet = client.ReadQuadlet(node, 0xFFFF'F000'0400 + 4 * q);
            if (!quadlet) {
                break;
            }
            rom.push_back(*quadlet);
        }
        return rom;
    }

    Simulator sim;
};

TEST_F(SimBus, TopologyMapCarriesGenerationCountsAndSelfIdPackets)
{
    Client client(sim.SocketPath());
    Reply map = client.ReadTopologyMap();
    ASSERT_EQ(map.status, 0u);
    EXPECT_EQ(LeAt(map.data, 4), 3u);     // generation
    EXPECT_EQ(Le16At(map.data, 8), 6u);   // node count
    EXPECT_EQ(Le16At(map.data, 10), 7u);  // self-ID quadlets: node 1 sends two packets

    std::vector<std::uint32_t> selfIds;
    for (std::size_t i = 0; i < 7; ++i) {
        selfIds.push_back(BeAt(map.data, 12 + 4 * i));
    }
    const std::vector<std::uint32_t> expectedFirstFive{
        0x807F8094,  // node 0: link on, gap 63, S400, port 0 to parent, ports 1, 2 unconnected
        0x817F80E5,  // node 1: port 0 to child, port 1 to parent, more packets follow
        0x81814000,  // node 1, extended packet 0: ports 3 and 4 unconnected
        0x823F80E4,  // node 2: link-active bit clear
        0x837F88E0,  // node 3, the host: contender, port 0 to child, port 1 to parent, no port 2
    };
    EXPECT_EQ(std::vector<std::uint32_t>(selfIds.begin(), selfIds.begin() + 5), expectedFirstFive);
    EXPECT_EQ(selfIds[5] >> 24, 0x84u);
    EXPECT_EQ(selfIds[6] >> 24, 0x85u);
    EXPECT_EQ(selfIds[6] & 1u, 0u);  // the last packet says no more follow

    std::vector<std::uint32_t> crcInput{3, (6u << 16) | 7u};
    crcInput.insert(crcInput.end(), selfIds.begin(), selfIds.end());
    EXPECT_EQ(LeAt(map.data, 0), (9u << 16) | RomCrc(crcInput));
}

TEST_F(SimBus, TargetRomHasBusInfoBlockRootDirectoryModelDirectoryAndCrcs)
{
    Client client(sim.SocketPath());
    std::vector<std::uint32_t> rom = ReadRom(client, 1);
    ASSERT_GE(rom.size(), 6u);

    auto block = [&](std::size_t header) {
        std::size_t length = rom.at(header) >> 16;
        EXPECT_LE(header + length, rom.size() - 1);
        auto first = rom.begin() + static_cast<std::ptrdiff_t>(header + 1);
        std::vector<std::uint32_t> body(first, first + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(rom[header] & 0xFFFF, RomCrc(body)) << "block at quadlet " << header;
        return body;
    };
    auto text = [&](std::size_t leaf) {
        std::string result;
        for (std::uint32_t quadlet : block(leaf)) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                if (char c = static_cast<char>((quadlet >> shift) & 0xFF); c != '\0') {
                    result += c;
                }
            }
        }
        return result;
    };

    EXPECT_EQ(rom[0] >> 24, 4u);  // information length
    EXPECT_EQ((rom[0] >> 16) & 0xFF, 4u);
    EXPECT_EQ(rom[0] & 0xFFFF, RomCrc({rom[1], rom[2], rom[3], rom[4]}));
    EXPECT_EQ(rom[1], 0x31333934u);  // "1394"
    EXPECT_EQ(rom[3], 0x00B7C401u);  // EUI-64, high half at 0x40C
    EXPECT_EQ(rom[4], 0x00001A2Bu);  // low half at 0x410

    std::map<std::uint8_t, std::size_t> rootEntries;  // key -> quadlet index of the entry
    std::vector<std::uint32_t> root = block(5);
    for (std::size_t j = 0; j < root.size(); ++j) {
        rootEntries.emplace(static_cast<std::uint8_t>(root[j] >> 24), 6 + j);
    }
    ASSERT_TRUE(rootEntries.count(0x03) && rootEntries.count(0x17) && rootEntries.count(0xC7));
    EXPECT_EQ(rom[rootEntries[0x03]] & 0xFFFFFF, 0x00B7C4u);
    EXPECT_EQ(rom[rootEntries[0x17]] & 0xFFFFFF, 0x140022u);

    std::size_t directory = rootEntries[0xC7] + (rom[rootEntries[0xC7]] & 0xFFFFFF);
    std::vector<std::uint32_t> entries = block(directory);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], 0x17140022u);
    EXPECT_EQ(entries[1] >> 24, 0x81u);
    std::size_t leaf = directory + 2 + (entries[1] & 0xFFFFFF);
    EXPECT_EQ(rom.at(leaf + 1), 0u);  // descriptor type and specifier: minimal ASCII
    EXPECT_EQ(rom.at(leaf + 2), 0u);
    EXPECT_EQ(text(leaf), "Tessel 810 Audio Interface");
}

TEST_F(SimBus, SpecialNodesAnswerTheirFirstRomQuadletAsTheirKindDoes)
{
    Client client(sim.SocketPath());
    EXPECT_EQ(client.ReadQuadlet(0, 0xFFFF'F000'0400).value_or(0) >> 24, 4u);
    EXPECT_EQ(client.ReadQuadlet(4, 0xFFFF'F000'0400), std::optional<std::uint32_t>(0x0100ABCD));
    EXPECT_EQ(client.Read(2, 0xFFFF'F000'0400, 4).status, kErrorSemTimeout);

    // Booting: byte 0 reads 0 for the first two reads, then the ROM is there.
    EXPECT_EQ(client.ReadQuadlet(5, 0xFFFF'F000'0400), std::optional<std::uint32_t>(0));
    EXPECT_EQ(client.ReadQuadlet(5, 0xFFFF'F000'0400), std::optional<std::uint32_t>(0));
    EXPECT_EQ(client.ReadQuadlet(5, 0xFFFF'F000'0400).value_or(0) >> 24, 4u);
}

TEST_F(SimBus, OtherVendorsDeviceCarriesItsOwnIdentity)
{
    Client client(sim.SocketPath());
    std::vector<std::uint32_t> rom = ReadRom(client, 0);
    ASSERT_GE(rom.size(), 9u);
    EXPECT_EQ(rom[3], 0x00C0FE00u);
    EXPECT_EQ(rom[4], 0x00A10210u);
    bool vendorSeen = false;
    for (std::size_t j = 6; j < 6 + (rom[5] >> 16); ++j) {
        vendorSeen = vendorSeen || rom[j] == 0x0300C0FEu;
    }
    EXPECT_TRUE(vendorSeen);
}

}  // namespace
}  // namespace simtest
