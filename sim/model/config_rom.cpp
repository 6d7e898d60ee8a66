// Building configuration ROMs: blocks laid out one after another, each directory entry that
// points to a block holding the block's distance in quadlets from the entry itself.
#include "sim/model/config_rom.h"

#include "sim/model/crc16.h"

namespace sim {
namespace {

std::uint32_t Entry(std::uint8_t key, std::uint32_t value)
{
    return (static_cast<std::uint32_t>(key) << 24) | (value & 0xFFFFFF);
}

// Writes the block header at `header`: the number of quadlets that follow and their CRC.
void SealBlock(std::vector<std::uint32_t>& rom, std::size_t header, std::size_t length)
{
    std::span<const std::uint32_t> body(rom.data() + header + 1, length);
    rom[header] = (static_cast<std::uint32_t>(length) << 16) | Crc16(body);
}

// Appends a textual descriptor leaf (descriptor type 0, specifier 0, minimal ASCII) and returns
// the index of its header.
std::size_t AppendTextLeaf(std::vector<std::uint32_t>& rom, const std::string& text)
{
    std::size_t header = rom.size();
    rom.push_back(0);
    rom.push_back(0);  // descriptor type and specifier ID
    rom.push_back(0);  // width, character set, language
    for (std::uint32_t quadlet : PackLeafText(text)) {
        rom.push_back(quadlet);
    }
    SealBlock(rom, header, rom.size() - header - 1);
    return header;
}

void PointEntryAt(std::vector<std::uint32_t>& rom, std::size_t entry, std::size_t block)
{
    rom[entry] = Entry(static_cast<std::uint8_t>(rom[entry] >> 24),
                       static_cast<std::uint32_t>(block - entry));
}

}  // namespace

std::vector<std::uint32_t> PackLeafText(const std::string& text)
{
    std::vector<std::uint32_t> quadlets((text.size() + 3) / 4, 0);
    for (std::size_t i = 0; i < text.size(); ++i) {
        quadlets[i / 4] |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[i]))
                           << (24 - 8 * (i % 4));
    }
    return quadlets;
}

std::vector<std::uint32_t> BuildConfigRom(const RomIdentity& identity)
{
    std::vector<std::uint32_t> rom;
    rom.push_back(0);  // bus information block header, sealed below
    rom.push_back(kBusName1394);
    rom.push_back(identity.busCapabilities);
    rom.push_back(static_cast<std::uint32_t>(identity.eui64 >> 32));
    rom.push_back(static_cast<std::uint32_t>(identity.eui64));
    rom[0] = (kBusInfoLength << 24) | (kBusInfoLength << 16) |
             Crc16(std::span<const std::uint32_t>(rom.data() + 1, kBusInfoLength));

    std::size_t root = rom.size();
    rom.push_back(0);
    rom.push_back(Entry(kKeyNodeCapabilities, kNodeCapabilities));
    rom.push_back(Entry(kKeyVendorId, identity.vendorId));
    std::size_t vendorNameEntry = rom.size();
    rom.push_back(Entry(kKeyTextualDescriptorLeaf, 0));
    rom.push_back(Entry(kKeyModelId, identity.modelId));
    std::size_t modelNameEntry = rom.size();
    rom.push_back(Entry(kKeyTextualDescriptorLeaf, 0));
    std::size_t modelDirectoryEntry = rom.size();
    rom.push_back(Entry(kKeyModelDirectory, 0));
    std::size_t rootLength = rom.size() - root - 1;

    std::size_t modelDirectory = rom.size();
    rom.push_back(0);
    rom.push_back(Entry(kKeyModelId, identity.modelId));
    std::size_t directoryNameEntry = rom.size();
    rom.push_back(Entry(kKeyTextualDescriptorLeaf, 0));
    std::size_t modelDirectoryLength = rom.size() - modelDirectory - 1;

    std::size_t vendorLeaf = AppendTextLeaf(rom, identity.vendorName);
    std::size_t modelLeaf = AppendTextLeaf(rom, identity.modelName);

    PointEntryAt(rom, vendorNameEntry, vendorLeaf);
    PointEntryAt(rom, modelNameEntry, modelLeaf);
    PointEntryAt(rom, modelDirectoryEntry, modelDirectory);
    PointEntryAt(rom, directoryNameEntry, modelLeaf);
    SealBlock(rom, modelDirectory, modelDirectoryLength);
    SealBlock(rom, root, rootLength);
    return rom;
}

std::vector<std::uint32_t> BuildMinimalRom(std::uint32_t vendorId)
{
    return {(kMinimalRomInfoLength << 24) | (vendorId & 0xFFFFFF)};
}

}  // namespace sim
