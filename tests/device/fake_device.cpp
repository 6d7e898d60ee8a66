// The fake target device: its ROM, nickname and vendor block laid out in a FakeNode's memory,
// and the firmware loader run on reads and writes of its registers.
#include "tests/device/fake_device.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "device/device_layout.h"
#include "device/fw_loader.h"
#include "image/image_file.h"

namespace fake {

namespace {

constexpr DWORD BUS_NAME_1394 = 0x31333934;  // "1394"
// Quadlets that follow the ROM's first one. The first quadlet carries this number in both of its
// upper bytes, so it starts with 0x0404.
constexpr DWORD BUS_INFO_LENGTH = 4;
constexpr std::size_t ROOT_HEADER_INDEX = 1 + BUS_INFO_LENGTH;
// The upload buffer of the model: twice the image file's cap.
constexpr std::size_t MAX_UPLOAD_BYTES = 2 * IMAGE_MAX_FILE_SIZE;

// The upper half is the number of quadlets after the header, the lower half their CRC. A body of
// three quadlets gives 0x0003 followed by the four CRC digits.
DWORD BlockHeader(const std::vector<DWORD>& body)
{
    return (static_cast<DWORD>(body.size()) << 16) | RomCrc(body);
}

void AppendBlock(std::vector<DWORD>& rom, const std::vector<DWORD>& body)
{
    rom.push_back(BlockHeader(body));
    rom.insert(rom.end(), body.begin(), body.end());
}

// Strings in the loader's parameter area: the first byte in a quadlet's low 8 bits.
void PackLoaderString(const std::string& text, DWORD* quadlets)
{
    for (std::size_t k = 0; k < text.size(); ++k) {
        // ORs into the target, so the quadlets must be zero beforehand and have room for the text.
        // "dice" becomes 0x65636964, the reverse of the order TextQuadlets uses.
        quadlets[k / 4] |= static_cast<DWORD>(static_cast<BYTE>(text[k])) << (8 * (k % 4));
    }
}

// The size comparison comes first because std::equal is given no end for b and would run past a
// shorter one. The casts to unsigned char are needed since tolower is undefined for negative
// values other than EOF.
bool SameNameIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Stops at a zero byte or after 16: a name that fills the whole field has no terminator.
std::string DescriptorName(const ImageDescriptor& descriptor)
{
    std::string name;
    for (std::size_t k = 0; k < 16 && descriptor.NameByte(k) != 0; ++k) {
        name.push_back(static_cast<char>(descriptor.NameByte(k)));
    }
    return name;
}

}  // namespace

// --- Configuration ROM ---------------------------------------------------------------------

WORD RomCrc(const std::vector<DWORD>& quadlets)
{
    // Takes each quadlet four bits at a time from the top. Bits above the low 16 pile up in crc
    // but are not used again, and the final cast drops them. The single quadlet 0x00000001 gives
    // 0x1021; no quadlets give 0.
    DWORD crc = 0;
    for (DWORD data : quadlets) {
        for (int shift = 28; shift >= 0; shift -= 4) {
            const DWORD sum = ((crc >> 12) ^ (data >> shift)) & 0xF;
            crc = (crc << 4) ^ (sum << 12) ^ (sum << 5) ^ sum;
        }
    }
    return static_cast<WORD>(crc);
}

std::vector<DWORD> TextQuadlets(const std::string& text)
{
    // Rounded up, the rest padded with zero bytes: 15 characters take four quadlets, an empty text
    // none.
    std::vector<DWORD> quadlets((text.size() + 3) / 4, 0);
    for (std::size_t k = 0; k < text.size(); ++k) {
        // First character in bits 31..24, so "dice" becomes 0x64696365 and lies in memory in
        // reading order.
        quadlets[k / 4] |= static_cast<DWORD>(static_cast<BYTE>(text[k])) << (24 - 8 * (k % 4));
    }
    return quadlets;
}

ConfigRom& ConfigRom::Eui64(ULONGLONG id)
{
    m_eui64 = id;
    return *this;
}

// Entries appear in the root directory in the order of the calls. The value is cut to 24 bits
// because Quadlets puts the key in the top eight.
ConfigRom& ConfigRom::Entry(BYTE key, DWORD value)
{
    m_entries.push_back({key, value & 0x00FFFFFFu, false});
    return *this;
}

// Adds an entry with a placeholder value. Its offset depends on how many entries are added after
// it, so only Quadlets can work it out. If called twice, both entries point to the one directory,
// which holds the last name.
ConfigRom& ConfigRom::ModelName(const std::string& name)
{
    m_modelName = name;
    m_entries.push_back({static_cast<BYTE>(ROM_KEY_DIRECTORY), 0, true});
    return *this;
}

// Builds the ROM front to back: bus info, root directory, then the model directory and its text
// leaf if a model name was set. Offsets count quadlets from the entry that holds them, so the
// blocks must stay next to each other in this order.
std::vector<DWORD> ConfigRom::Quadlets() const
{
    const std::vector<DWORD> busInfo = {BUS_NAME_1394, 0, static_cast<DWORD>(m_eui64 >> 32),
                                        static_cast<DWORD>(m_eui64)};
    std::vector<DWORD> rom = {(BUS_INFO_LENGTH << 24) | (BUS_INFO_LENGTH << 16) | RomCrc(busInfo)};
    rom.insert(rom.end(), busInfo.begin(), busInfo.end());

    DWORD model = 0;
    const DWORD rootLength = static_cast<DWORD>(m_entries.size());
    std::vector<DWORD> root;
    for (DWORD k = 0; k < rootLength; ++k) {
        const RootEntry& e = m_entries[k];
        // The model directory repeats the first non-zero model ID of the root, or 0 if there is
        // none.
        if (e.key == ROM_KEY_MODEL_ID && model == 0) {
            model = e.value;
        }
        // The directory follows the root directory: rootLength - k quadlets on.
        const DWORD value = e.modelNameDirectory ? rootLength - k : e.value;
        // With three entries and the name entry last, k is 2 and the offset 1: the directory's
        // header is the very next quadlet.
        root.push_back((static_cast<DWORD>(e.key) << 24) | value);
    }
    AppendBlock(rom, root);
    const bool hasDirectory = std::any_of(m_entries.begin(), m_entries.end(),
                                          [](const RootEntry& e) { return e.modelNameDirectory; });
    if (hasDirectory) {
        // The key-0x81 entry is the directory's second; the leaf follows the directory.
        AppendBlock(rom, {(ROM_KEY_MODEL_ID << 24) | model, (ROM_KEY_TEXTUAL_LEAF << 24) | 1});
        // Two zero quadlets come before the text, so an empty name still gives a leaf of length 2.
        std::vector<DWORD> leaf = {0, 0};
        const std::vector<DWORD> text = TextQuadlets(m_modelName);
        leaf.insert(leaf.end(), text.begin(), text.end());
        AppendBlock(rom, leaf);
    }
    return rom;
}

// Takes no lock itself. The caller must hold the node's guard, as FakeDevice::SetConfigRom does,
// or load the ROM before requests run.
void LoadConfigRom(FakeNode& node, const std::vector<DWORD>& quadlets)
{
    // The whole 1 KiB: quadlets past the given ones read as zero, not as an earlier ROM's.
    std::vector<DWORD> rom(CONFIG_ROM_SIZE / 4, 0);
    // Quadlets beyond the ROM area are dropped, so a long ROM cannot spill into the registers
    // after it.
    std::copy_n(quadlets.begin(), std::min(quadlets.size(), rom.size()), rom.begin());
    node.Memory().SetQuadlets(Csr(CONFIG_ROM_START), rom);
}

// --- FakeDevice: identity ----------------------------------------------------------------------

FakeDevice::FakeDevice(WORD nodeNumber) : FakeNode(nodeNumber)
{
    SetConfigRom(
        ConfigRom().Vendor(MAKER_VENDOR_ID).Model(MODEL_ID_A).ModelName("Ostrana Model 1"));
    SetNickname("Studio A");
    SetVendorLayout(VendorLayout{});
    // Has to follow SetVendorLayout, which works out the address these bytes are written to.
    SetStoredVendorBytes({0xC4, 0xB7, 0x00, 0x00});
    SetImages({Descriptor("dice", 1, 5)});
}

void FakeDevice::SetConfigRom(const ConfigRom& rom) { SetConfigRom(rom.Quadlets()); }

void FakeDevice::SetConfigRom(const std::vector<DWORD>& quadlets)
{
    auto guard = Guard();
    LoadConfigRom(*this, quadlets);
}

// The record pointer in memory holds NICKNAME_RECORD_OFFSET alone; NICKNAME_RECORD_BASE has to be
// added to it to reach the record.
BusAddress FakeDevice::NicknameRecordAddress() const
{
    return Csr(REGISTER_BASE + NICKNAME_SECTION_OFFSET + NICKNAME_RECORD_BASE +
               NICKNAME_RECORD_OFFSET);
}

// Writes both pointers again along with the record, so the path to it is restored if a test had
// changed it. Quadlets of a longer earlier record stay in memory behind a shorter new one.
void FakeDevice::SetNicknameRecord(const std::vector<DWORD>& quadlets)
{
    auto guard = Guard();
    const DWORD section = REGISTER_BASE + NICKNAME_SECTION_OFFSET;
    Memory().SetQuadlet(Csr(NICKNAME_SECTION_POINTER), NICKNAME_SECTION_OFFSET);
    Memory().SetQuadlet(Csr(section + NICKNAME_RECORD_POINTER), NICKNAME_RECORD_OFFSET);
    Memory().SetQuadlets(NicknameRecordAddress(), quadlets);
}

void FakeDevice::SetNickname(const std::string& text)
{
    // Length in bits 31..24, then the characters from bits 23..16 on.
    const std::vector<DWORD> packed = TextQuadlets(std::string(1, static_cast<char>(0)) + text);
    std::vector<DWORD> record = packed.empty() ? std::vector<DWORD>{0} : packed;
    record[0] |= static_cast<DWORD>(text.size() & 0xFF) << 24;
    SetNicknameRecord(record);
}

// --- FakeDevice: vendor settings block ---------------------------------------------------------

void FakeDevice::SetVendorLayout(const VendorLayout& layout)
{
    auto guard = Guard();
    m_vendor = layout;
    const DWORD table = REGISTER_BASE + layout.tableOffset;
    Memory().SetQuadlet(Csr(VENDOR_TABLE_POINTER), layout.tableOffset);
    // A layout may announce a count that differs from its entries, even a negative one, which is
    // stored as its 32-bit pattern.
    const LONG count = layout.count.value_or(static_cast<LONG>(layout.entries.size()));
    Memory().SetQuadlet(Csr(table + VendorTable::COUNT), static_cast<DWORD>(count));
    // Used if no entry matches the maker, so that a block and its addresses exist in that case
    // too.
    DWORD block = table + VendorEntrySpec{}.blockOffset;
    bool makerFound = false;
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        const VendorEntrySpec& e = layout.entries[i];
        const DWORD entry =
            table + VendorTable::ENTRIES + VendorTable::ENTRY_SIZE * static_cast<DWORD>(i);
        Memory().SetQuadlets(Csr(entry), {e.vendorId, e.tag, e.blockOffset, 0, 0});
        // The first entry with both the maker's vendor ID and its tag decides where the block
        // lies; later matches are only listed in the table.
        if (!makerFound && e.vendorId == MAKER_VENDOR_ID && e.tag == MAKER_ENTRY_TAG) {
            makerFound = true;
            block = table + e.blockOffset;
        }
    }
    // Setting a layout also frees the lock.
    Memory().SetQuadlets(Csr(block), {VENDOR_LOCK_FREE, layout.storedAdrHi, layout.settingsOffset});
    m_block = Csr(block);
    // The block stores the upper address half one higher than the real one: a stored 0x0001 means
    // 0x0000, and a stored 0 wraps to 0xFFFF. Bytes at a former settings address are not moved, so
    // after a layout change the vendor bytes have to be set again.
    m_settings =
        Addr(static_cast<WORD>((layout.storedAdrHi & 0xFFFF) - 1), block + layout.settingsOffset);
}

BusAddress FakeDevice::VendorTableAddress() const
{
    auto guard = Guard();
    return Csr(REGISTER_BASE + m_vendor.tableOffset);
}

BusAddress FakeDevice::LockWordAddress() const
{
    auto guard = Guard();
    return m_block + VendorBlock::LOCK;
}

BusAddress FakeDevice::SettingsAddress() const
{
    auto guard = Guard();
    return m_settings;
}

DWORD FakeDevice::LockWord() const { return Quadlet(LockWordAddress()); }

void FakeDevice::SetLockWord(DWORD value) { SetQuadlet(LockWordAddress(), value); }

// The bytes in memory order, without conversion to a number.
std::array<BYTE, 4> FakeDevice::StoredVendorBytes() const
{
    auto guard = Guard();
    std::array<BYTE, 4> bytes{};
    Memory().Read(m_settings + VendorSettings::VENDOR_ID, bytes.data(), bytes.size());
    return bytes;
}

void FakeDevice::SetStoredVendorBytes(const std::array<BYTE, 4>& bytes)
{
    auto guard = Guard();
    Memory().Write(m_settings + VendorSettings::VENDOR_ID, bytes.data(), bytes.size());
}

std::array<BYTE, 2> FakeDevice::UpdateFlagBytes() const
{
    auto guard = Guard();
    std::array<BYTE, 2> bytes{};
    Memory().Read(m_settings + VendorSettings::UPDATE_FLAGS, bytes.data(), bytes.size());
    return bytes;
}

// --- FakeDevice: loader ------------------------------------------------------------------------

ImageDescriptor FakeDevice::Descriptor(const std::string& name, LONG major, LONG minor)
{
    ImageDescriptor descriptor;
    // Cut to 16 bytes so the packing stays inside the name field; a name of exactly 16 has no zero
    // after it.
    PackLoaderString(name.substr(0, 16), descriptor.quadlets + IMAGE_DESCRIPTOR_NAME_QUADLET);
    descriptor.quadlets[IMAGE_DESCRIPTOR_MAJOR_QUADLET] = static_cast<DWORD>(major);
    descriptor.quadlets[IMAGE_DESCRIPTOR_MINOR_QUADLET] = static_cast<DWORD>(minor);
    return descriptor;
}

void FakeDevice::SetImages(const std::vector<ImageDescriptor>& images)
{
    auto guard = Guard();
    // The position in this list is the index by which the loader's read command asks for a
    // descriptor.
    m_images = images;
}

std::vector<ImageDescriptor> FakeDevice::Images() const
{
    auto guard = Guard();
    return m_images;
}

void FakeDevice::SetPollsUntilDone(unsigned polls)
{
    auto guard = Guard();
    m_pollsUntilDone = polls;
}

// Stops polls from completing a command; FinishNow still can.
void FakeDevice::SetNeverFinishes(bool never)
{
    auto guard = Guard();
    m_neverFinishes = never;
}

void FakeDevice::SetBusy()
{
    auto guard = Guard();
    // Written straight to memory, so AfterWrite does not run and no command is started. With none
    // running, polls and FinishNow leave the register busy until something overwrites it.
    Memory().SetQuadlet(Csr(LOADER_REG_COMMAND), LOADER_EXECUTE | LOADER_OP_UPLOAD_BLOCK);
}

void FakeDevice::FinishNow()
{
    auto guard = Guard();
    if (m_running) {
        FinishCommand();
    }
}

// A command failed this way is not run: it leaves images and uploaded data as they are and only
// reports the status.
void FakeDevice::FailCommand(DWORD opcode, DWORD status, unsigned times)
{
    auto guard = Guard();
    m_commandFaults.push_back({opcode, status, times});
}

// An empty optional brings back the real sum.
void FakeDevice::SetReportedSum(std::optional<DWORD> sum)
{
    auto guard = Guard();
    m_reportedSum = sum;
}

// The hook gets the poll's number, from 1 for each command, and runs under the node's lock on the
// thread that reads.
void FakeDevice::OnLoaderPoll(std::function<void(unsigned)> hook)
{
    auto guard = Guard();
    m_pollHook = std::move(hook);
}

std::vector<DWORD> FakeDevice::LoaderCommandsSeen() const
{
    auto guard = Guard();
    return m_commandsSeen;
}

unsigned FakeDevice::StatusReads() const
{
    auto guard = Guard();
    return m_statusReads;
}

std::vector<BYTE> FakeDevice::UploadedBytes() const
{
    auto guard = Guard();
    return m_uploaded;
}

std::vector<std::string> FakeDevice::DeletedImages() const
{
    auto guard = Guard();
    return m_deleted;
}

std::vector<CreatedImage> FakeDevice::CreatedImages() const
{
    auto guard = Guard();
    return m_created;
}

// Serve calls this before it copies memory, so a command finished here already shows as done in
// the same read. Reads that a fault makes fail do not get here and do not count as polls.
void FakeDevice::BeforeRead(BusAddress address, DWORD)
{
    if (address == Csr(LOADER_REG_STATUS)) {
        ++m_statusReads;
        return;
    }
    if (address != Csr(LOADER_REG_COMMAND) || !m_running) {
        return;
    }
    ++m_polls;
    if (m_pollHook) {
        m_pollHook(m_polls);
    }
    // The limit counts the polls still answered as busy: with 2, the third read of the command
    // register finishes the command; with 0, the first does.
    if (!m_neverFinishes && m_polls > m_pollsUntilDone) {
        FinishCommand();
    }
}

// Only a four-byte write to the command register that has the execute bit starts a command. Other
// writes, such as parameters, are just stored.
void FakeDevice::AfterWrite(BusAddress address, DWORD length)
{
    if (address != Csr(LOADER_REG_COMMAND) || length != 4) {
        return;
    }
    const DWORD command = Memory().Quadlet(address);
    if ((command & LOADER_EXECUTE) != 0) {
        StartCommand(command);
    }
}

// Only marks the command as running; its work is done in FinishCommand, with the parameters that
// are in memory by then. A new command written while one runs takes its place and starts the poll
// count again.
void FakeDevice::StartCommand(DWORD command)
{
    m_commandsSeen.push_back(command & ~LOADER_EXECUTE);
    m_running = true;
    m_polls = 0;
}

void FakeDevice::FinishCommand()
{
    // Taken from the register, which still holds the command with its execute bit.
    const DWORD opcode = Memory().Quadlet(Csr(LOADER_REG_COMMAND)) & ~LOADER_EXECUTE;
    DWORD status = 0;
    auto fault = std::find_if(m_commandFaults.begin(), m_commandFaults.end(),
                              [opcode](const CommandFault& f) { return f.opcode == opcode; });
    if (fault != m_commandFaults.end()) {
        status = fault->status;
        // The status has been copied already, as erase invalidates fault. With times 2, the first
        // failure leaves 1 and the second removes the entry.
        if (fault->times != ALWAYS && --fault->times == 0) {
            m_commandFaults.erase(fault);
        }
    } else {
        status = RunCommand(opcode);
    }
    // Status and cleared execute bit change under one lock, so a client that sees the command done
    // also finds its status. Writing through Memory() adds nothing to the log and calls no hook.
    Memory().SetQuadlet(Csr(LOADER_REG_STATUS), status);
    Memory().SetQuadlet(Csr(LOADER_REG_COMMAND), opcode);
    m_running = false;
}

DWORD FakeDevice::RunCommand(DWORD opcode)
{
    switch (opcode) {
    case LOADER_OP_READ_DESCRIPTOR: return ReadDescriptor();
    case LOADER_OP_DELETE_IMAGE: return DeleteImage();
    case LOADER_OP_CREATE_IMAGE: return CreateImage();
    case LOADER_OP_UPLOAD_BLOCK: return UploadBlock();
    case LOADER_OP_UPLOAD_SUM: return UploadSum();
    default: return STATUS_REFUSED;
    }
}

DWORD FakeDevice::Param(std::size_t quadlet) const
{
    return Memory().Quadlet(Csr(LOADER_REG_PARAMS + 4 * static_cast<DWORD>(quadlet)));
}

// Reverses PackLoaderString, low byte first: 0x65636964 reads as "dice".
std::string FakeDevice::ParamString(std::size_t firstQuadlet, std::size_t maxBytes) const
{
    std::string text;
    for (std::size_t k = 0; k < maxBytes; ++k) {
        const BYTE c = static_cast<BYTE>(Param(firstQuadlet + k / 4) >> (8 * (k % 4)));
        if (c == 0) {
            break;
        }
        text.push_back(static_cast<char>(c));
    }
    return text;
}

DWORD FakeDevice::ReadDescriptor()
{
    // Read before the loop, which overwrites the parameter area from its first quadlet on. An
    // index equal to the number of images is refused, with the parameters left untouched.
    const DWORD index = Param(ReadDescriptorBlock::INDEX);
    if (index >= m_images.size()) {
        return STATUS_REFUSED;
    }
    for (std::size_t q = 0; q < IMAGE_DESCRIPTOR_QUADLETS; ++q) {
        Memory().SetQuadlet(Csr(LOADER_REG_PARAMS + 4 * static_cast<DWORD>(q)),
                            m_images[index].quadlets[q]);
    }
    return 0;
}

// Removes the first image of that name, ASCII case ignored. A name the device does not hold is
// refused, as the simulator and a real loader refuse it.
DWORD FakeDevice::DeleteImage()
{
    const std::string name = ParamString(DeleteImageBlock::NAME, 16);
    // Recorded before the search, so refused names are listed too.
    m_deleted.push_back(name);
    auto it = std::find_if(m_images.begin(), m_images.end(), [&](const ImageDescriptor& d) {
        return SameNameIgnoringCase(DescriptorName(d), name);
    });
    if (it == m_images.end()) {
        return STATUS_REFUSED;
    }
    m_images.erase(it);
    return 0;
}

// Adds the image with the version from the uploaded image's header (0.00 without a header).
DWORD FakeDevice::CreateImage()
{
    CreatedImage created{Param(CreateImageBlock::LENGTH), Param(CreateImageBlock::FIRST_VALUE),
                         Param(CreateImageBlock::SECOND_VALUE),
                         ParamString(CreateImageBlock::NAME, 16)};
    m_created.push_back(created);
    ImageVersion version;
    BYTE header[IMAGE_HEADER_SIZE];
    // The announced length is capped at what was uploaded, so the span stays inside the buffer.
    const std::size_t length = std::min<std::size_t>(created.length, m_uploaded.size());
    if (ExtractImageHeader(std::span<const BYTE>(m_uploaded.data(), length), IMAGE_MARKER,
                           header) == ImageCheck::Ok) {
        version = ReadImageVersion(header);
    }
    // Appended without looking for an equal name, so duplicates can exist; DeleteImage then
    // removes the earlier one.
    m_images.push_back(Descriptor(created.name, version.major, version.minor));
    return 0;
}

DWORD FakeDevice::UploadBlock()
{
    const DWORD offset = Param(UploadBlockLayout::OFFSET);
    const DWORD length = Param(UploadBlockLayout::LENGTH);
    // Added as size_t, so in a 64-bit build a large offset cannot wrap past the limit. Nothing is
    // stored when a block is refused.
    if (length > UPLOAD_BLOCK_MAX_DATA ||
        static_cast<std::size_t>(offset) + length > MAX_UPLOAD_BYTES) {
        return STATUS_REFUSED;
    }
    // The buffer only grows. Blocks may come in any order or overlap; a gap between them holds
    // zeros until it is filled.
    if (m_uploaded.size() < offset + length) {
        m_uploaded.resize(offset + length);
    }
    for (DWORD k = 0; k < length; ++k) {
        // Four bytes per quadlet, low byte first: k = 5 takes bits 8..15 of the second data
        // quadlet.
        m_uploaded[offset + k] =
            static_cast<BYTE>(Param(UploadBlockLayout::DATA + k / 4) >> (8 * (k % 4)));
    }
    return 0;
}

DWORD FakeDevice::UploadSum()
{
    // Bytes beyond the upload are left out instead of being refused.
    const std::size_t length =
        std::min<std::size_t>(Param(UploadSumBlock::LENGTH), m_uploaded.size());
    DWORD sum = 0;
    for (std::size_t k = 0; k < length; ++k) {
        sum += m_uploaded[k];
    }
    // The answer replaces the first parameter quadlet, so the length had to be read before. The
    // sum is that of the bytes modulo 2^32 unless a test has set another one.
    Memory().SetQuadlet(Csr(LOADER_REG_PARAMS), m_reportedSum.value_or(sum));
    return 0;
}

}  // namespace fake
