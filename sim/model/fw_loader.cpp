// The firmware loader's commands. Parameter quadlets arrive in bus byte order; byte strings in
// them (names, upload data) are packed with byte k in bits 8·(k mod 4).. of quadlet k div 4.
#include "sim/model/fw_loader.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "sim/model/bytes.h"
#include "sim/driver/wire_format.h"

namespace sim {
namespace {

// Simulates a loader that is driven through a command register, a status register and a parameter
// block. A write to the block fills m_params; a write to the command register makes StartCommand
// record a running command. Advance ends that command through Finish once its busy polls are used
// up and its time has come, and Execute then does the work on the images and the upload buffer.
// Results go back through m_status and m_params, which Read returns. Nothing progresses by itself:
// Read, Write and Advance carry the clock in, so parameters must be written before the command
// that uses them.
constexpr std::string_view kImageMarker = "56448A3A-77AB-4631-A34D-5CD917EE4B24";
// This offset and the two below count from the first byte of the marker, not from the start of the
// image.
constexpr std::size_t kMajorOffset = 57;
constexpr std::size_t kMinorOffset = 62;
constexpr std::size_t kHeaderLastByte = 66;
// One past the register's last byte, as Overlaps expects.
constexpr std::size_t kCommandRegisterEnd = kLoaderCommandOffset + 4;

// Whether the access touches the half-open range from `first` to `end`. Four bytes at offset 4 do
// not touch the range 0 to 4, but four bytes at offset 2 do.
bool Overlaps(std::uint32_t offset, std::size_t length, std::size_t first, std::size_t end)
{
    return offset < end && offset + length > first;
}

bool IsSpace(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Decimal text from `pos`, stopping at the first non-digit or past `last`.
std::int32_t ReadNumber(std::span<const std::uint8_t> bytes, std::size_t pos, std::size_t last)
{
    // `last` itself may still be read, and an image that ends early stops the scan in the same
    // way.
    auto inside = [&](std::size_t p) { return p <= last && p < bytes.size(); };
    while (inside(pos) && IsSpace(bytes[pos])) {
        ++pos;
    }
    bool negative = false;
    if (inside(pos) && (bytes[pos] == '+' || bytes[pos] == '-')) {
        negative = bytes[pos] == '-';
        ++pos;
    }
    // 64 bits wide, because ten digits can exceed 32 bits while they are being summed up.
    std::int64_t value = 0;  // at most 10 digits fit before `last`
    while (inside(pos) && bytes[pos] >= '0' && bytes[pos] <= '9') {
        value = value * 10 + (bytes[pos] - '0');
        ++pos;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

// Folds only the letters A to Z, independent of the locale; all other bytes must match exactly.
bool SameNameIgnoringCase(const std::string& a, const std::string& b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string Hex(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

// Finds the first marker in the image and reads two decimal numbers at fixed distances behind it.
// With the marker at byte 100, major is read from byte 157 and minor from byte 162, neither going
// past byte 166. Without a marker the result is a default ImageVersion.
ImageVersion ReadImageVersion(std::span<const std::uint8_t> image)
{
    auto found = std::search(image.begin(), image.end(), kImageMarker.begin(), kImageMarker.end());
    if (found == image.end()) {
        return {};
    }
    std::size_t marker = static_cast<std::size_t>(found - image.begin());
    std::size_t last = marker + kHeaderLastByte;
    return {ReadNumber(image, marker + kMajorOffset, last),
            ReadNumber(image, marker + kMinorOffset, last)};
}

// Starts with a zeroed upload buffer and copies the kept upload to its front, so that an image can
// be created from an upload summed before a restart.
FwLoader::FwLoader(const Timings& timings, DeviceContext context, StoredDevice& state,
                   bool exactNames, std::function<void()> stateChanged)
    : m_timings(timings),
      m_context(context),
      m_images(state.images),
      m_keptUpload(state.upload),
      m_exactNames(exactNames),
      m_stateChanged(std::move(stateChanged)),
      m_upload(kUploadBufferSize, 0)
{
    // The state file holds at most the buffer's size (checked where it is read).
    std::copy_n(m_keptUpload.begin(), std::min(m_keptUpload.size(), m_upload.size()),
                m_upload.begin());
}

std::uint32_t FwLoader::Read(std::uint32_t offset, std::span<std::uint8_t> out, TimePoint now,
                             std::string& note)
{
    // Comes first, so that a command whose time has passed is already finished in the registers
    // this read returns.
    Advance(now);
    std::uint32_t command = m_command;
    // Only a read that touches the command register counts as a poll; reading the status or the
    // parameters alone uses up no busy poll.
    if (Overlaps(offset, out.size(), kLoaderCommandOffset, kCommandRegisterEnd)) {
        command = CommandRegisterForRead(note);
    }
    std::array<std::uint8_t, kLoaderParamsOffset> registers{};
    PutBe32(registers, kLoaderCommandOffset, command);
    PutBe32(registers, kLoaderStatusOffset, m_status);
    // Both registers are laid out in a small array, so a read may start at any byte and run from
    // the registers on into the parameter block.
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::size_t pos = offset + i;
        out[i] = pos < kLoaderParamsOffset ? registers[pos] : m_params[pos - kLoaderParamsOffset];
    }
    return kStatusSuccess;
}

// A read of the command register: polls count down a running command's busy polls, and the
// first read after a parameter block was written is the busy check a fault may spoil.
std::uint32_t FwLoader::CommandRegisterForRead(std::string& note)
{
    // The flag is cleared at once, so just one read after each parameter write counts as the busy
    // check.
    bool busyCheck = m_paramsWritten;
    m_paramsWritten = false;
    if (m_running && m_running->pollsLeft > 0) {
        --m_running->pollsLeft;  // this poll still sees the execute bit
    }
    std::uint32_t shown = m_command;
    if (busyCheck && m_context.faults->Hit(FaultKind::LoaderBusy, m_context.site) != nullptr) {
        // Only the value shown to this read changes. m_command stays as it is, so the next read
        // sees the real state again.
        shown |= kLoaderExecute;
        note += " fault=loader_busy";
    }
    return shown;
}

// Accepts writes to the parameter block and whole-quadlet writes to the command register; anything
// else below the block is refused as read-only. Success means only that the write was taken: a
// command that StartCommand ignores, or that fails later, gives the same bus status.
std::uint32_t FwLoader::Write(std::uint32_t offset, std::span<const std::uint8_t> data,
                              TimePoint now, std::string& note)
{
    Advance(now);
    if (offset >= kLoaderParamsOffset) {
        // Stored even while a command is running. Execute reads the parameters when the command
        // ends, so it works on what the block holds by then.
        std::copy(data.begin(), data.end(), m_params.begin() + (offset - kLoaderParamsOffset));
        m_paramsWritten = true;
        return kStatusSuccess;
    }
    if (offset == kLoaderCommandOffset && data.size() == 4) {
        StartCommand(GetBe32(data, 0), now, note);
        return kStatusSuccess;
    }
    note += " read-only";
    return kErrorReadOnly;
}

// Starts at most one command at a time. An ignored value leaves m_command and the running command
// alone and is visible only in the note. The fault rules are consulted after these checks, so an
// ignored command never reaches them.
void FwLoader::StartCommand(std::uint32_t value, TimePoint now, std::string& note)
{
    std::uint32_t opcode = value & ~kLoaderExecute;
    note += " loader=" + std::string(LoaderOpcodeName(opcode));
    if ((value & kLoaderExecute) == 0) {
        note += " ignored=no-execute-bit";
        return;
    }
    if (m_running) {
        note += " ignored=loader-busy";
        return;
    }
    RunningCommand command;
    command.opcode = opcode;
    command.due = now + std::chrono::milliseconds(DurationMs(opcode));
    // With a count of 2, two reads of the command register still show the execute bit, even when
    // the duration has passed; the access after them can finish the command.
    command.pollsLeft = m_timings.busyPolls;
    FaultPlan& faults = *m_context.faults;
    if (const FaultRule* rule =
            faults.Hit(FaultKind::LoaderStatus, m_context.site, std::nullopt, 0, opcode)) {
        // Finish reports this status in place of running Execute, so the command changes no image
        // and no upload byte.
        command.forcedStatus = rule->status;
        note += " fault=loader_status";
    }
    if (const FaultRule* rule =
            faults.Hit(FaultKind::LoaderHang, m_context.site, std::nullopt, 0, opcode)) {
        // Without a due time Advance never finishes the command, and the loader ignores every
        // later one as busy. A rule with a duration sets a new due time instead, which replaces
        // the normal one.
        command.due.reset();
        if (rule->durationMs > 0) {
            command.due = now + std::chrono::milliseconds(rule->durationMs);
        }
        note += " fault=loader_hang";
    }
    m_command = value;
    m_running = command;
    // A command with no duration and no busy polls finishes here, within the write that started
    // it.
    Advance(now);
}

void FwLoader::Advance(TimePoint now)
{
    // Time alone is not enough: the polls must have reached zero and a due time must exist, which
    // a hanging command lacks.
    if (m_running && m_running->pollsLeft == 0 && m_running->due && now >= *m_running->due) {
        Finish();
    }
}

// Reports no deadline while busy polls remain, since only reads count them down and waking up at
// the due time would finish nothing. A command that hangs without end gives none either.
std::optional<TimePoint> FwLoader::NextDeadline() const
{
    if (m_running && m_running->pollsLeft == 0) {
        return m_running->due;
    }
    return std::nullopt;
}

void FwLoader::Finish()
{
    // Copied because the reset below destroys the stored command, while its opcode and forced
    // status are still needed.
    RunningCommand command = *m_running;
    m_running.reset();
    std::string detail;
    if (command.forcedStatus) {
        m_status = *command.forcedStatus;
        detail = " (scripted failure)";
    } else {
        m_status = Execute(command.opcode, detail);
    }
    m_command = command.opcode;  // execute bit cleared
    m_context.Event("loader " + std::string(LoaderOpcodeName(command.opcode)) +
                    " finished status=" + Hex(m_status) + detail);
}

// Runs the command on the current parameters and returns the value for the status register;
// `detail` ends up in the event text. An unknown opcode is not refused at the start: it runs for
// its time like the others and fails here.
std::uint32_t FwLoader::Execute(std::uint32_t opcode, std::string& detail)
{
    switch (opcode) {
    case LOADER_OP_READ_DESCRIPTOR: return ReadDescriptor(detail);
    case LOADER_OP_DELETE_IMAGE: return DeleteImage(detail);
    case LOADER_OP_CREATE_IMAGE: return CreateImage(detail);
    case LOADER_OP_UPLOAD_BLOCK: return UploadBlock(detail);
    case LOADER_OP_UPLOAD_SUM: return UploadSum(detail);
    default: return kLoaderStatusUnknownOpcode;
    }
}

// Answers in the same parameter block that carried the index, so the index must be read before the
// block is cleared. Indexes follow the order in m_images: with three images, 0 to 2 are answered
// and 3 gives kLoaderStatusNoImage.
std::uint32_t FwLoader::ReadDescriptor(std::string& detail)
{
    std::uint32_t index = Param(loader_params::kIndex);
    detail = " index=" + std::to_string(index);
    if (index >= m_images.size()) {
        return kLoaderStatusNoImage;
    }
    const FlashImage& image = m_images[index];
    // Clears what earlier parameters left behind; otherwise old bytes would follow a short name.
    std::fill(m_params.begin(), m_params.begin() + image_descriptor::kSize, 0);
    for (std::size_t k = 0; k < image.name.size(); ++k) {
        // Byte k of the name sits in bits 8·(k mod 4) of quadlet k div 4, which travels most
        // significant byte first.
        m_params[image_descriptor::kName + 4 * (k / 4) + 3 - k % 4] =
            static_cast<std::uint8_t>(image.name[k]);
    }
    SetParam(image_descriptor::kLength, image.length);
    SetParam(image_descriptor::kValue1, image.value1);
    SetParam(image_descriptor::kValue2, image.value2);
    SetParam(image_descriptor::kMajor, static_cast<std::uint32_t>(image.major));
    SetParam(image_descriptor::kMinor, static_cast<std::uint32_t>(image.minor));
    detail += " name=" + image.name;
    return kLoaderStatusOk;
}

std::uint32_t FwLoader::DeleteImage(std::string& detail)
{
    std::optional<std::string> name = ParamName(loader_params::kDeleteName);
    if (!name) {
        return kLoaderStatusBadParameter;
    }
    detail = " name=" + *name;
    auto image = FindImage(*name);
    if (image == m_images.end()) {
        return kLoaderStatusNoImage;
    }
    // The images behind the erased one move down by one, so their descriptor indexes change.
    m_images.erase(image);
    m_stateChanged();
    return kLoaderStatusOk;
}

// Makes an image from the first `length` bytes of the upload buffer. Just its name, length,
// version and the two values are recorded, not the bytes themselves. The buffer is left alone, so
// the same upload can serve for another image.
std::uint32_t FwLoader::CreateImage(std::string& detail)
{
    std::uint32_t length = Param(loader_params::kCreateLength);
    std::optional<std::string> name = ParamName(loader_params::kCreateName);
    if (!name || length > m_upload.size()) {
        return kLoaderStatusBadParameter;
    }
    detail = " name=" + *name + " length=" + std::to_string(length);
    // Tested before the room in flash, so a name that is taken reports kLoaderStatusImageExists
    // even when the flash is full.
    if (FindImage(*name) != m_images.end()) {
        return kLoaderStatusImageExists;
    }
    if (m_images.size() >= kMaxFlashImages) {
        return kLoaderStatusFlashFull;
    }
    ImageVersion version = ReadImageVersion(std::span(m_upload.data(), length));
    m_images.push_back({*name, version.major, version.minor, length,
                        Param(loader_params::kCreateValue1), Param(loader_params::kCreateValue2)});
    detail += " version=" + std::to_string(version.major) + "." + std::to_string(version.minor);
    m_stateChanged();
    return kLoaderStatusOk;
}

std::uint32_t FwLoader::UploadBlock(std::string& detail)
{
    std::uint32_t offset = Param(loader_params::kUploadOffset);
    std::uint32_t length = Param(loader_params::kUploadLength);
    detail = " offset=" + std::to_string(offset) + " length=" + std::to_string(length);
    // The offset is checked before it is subtracted, so the difference cannot wrap, as offset +
    // length could in 32 bits. In the 1 MiB buffer, offset 1,048,570 accepts 6 bytes but not 7.
    if (length > kLoaderParamsSize - loader_params::kUploadData || offset > m_upload.size() ||
        length > m_upload.size() - offset) {
        return kLoaderStatusBadParameter;
    }
    for (std::size_t k = 0; k < length; ++k) {
        // Undoes the packing within quadlets: bytes 0, 1, 2, 3 come from positions 3, 2, 1, 0 of
        // the data, and byte 4 from position 7. The length need not be a multiple of four.
        m_upload[offset + k] = m_params[loader_params::kUploadData + 4 * (k / 4) + 3 - k % 4];
    }
    return kLoaderStatusOk;
}

// Adds up the first `length` bytes of the buffer as unsigned values, modulo 2^32, and puts the sum
// into the parameter block for the driver to read. The bytes 0x01 and 0xFF give 0x100.
std::uint32_t FwLoader::UploadSum(std::string& detail)
{
    std::uint32_t length = Param(loader_params::kSumLength);
    if (length > m_upload.size()) {
        return kLoaderStatusBadParameter;
    }
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) {
        sum += m_upload[i];
    }
    // Changes only the reported sum; the buffer and the kept upload hold the real bytes, and the
    // status is still OK.
    if (const FaultRule* rule = m_context.faults->Hit(FaultKind::WrongSum, m_context.site)) {
        sum += rule->delta;
        detail = " fault=wrong_sum";
    }
    SetParam(loader_params::kSumResult, sum);
    detail = " length=" + std::to_string(length) + " sum=" + Hex(sum) + detail;
    // A summed upload is complete: kept, so that a restarted driver finds it still there.
    m_keptUpload.assign(m_upload.begin(), m_upload.begin() + length);
    m_stateChanged();
    return kLoaderStatusOk;
}

std::uint32_t FwLoader::Param(std::size_t offset) const { return GetBe32(m_params, offset); }

void FwLoader::SetParam(std::size_t offset, std::uint32_t value)
{
    PutBe32(m_params, offset, value);
}

// A packed name of 1 to 15 characters ended by a NUL inside the 16-byte name field.
std::optional<std::string> FwLoader::ParamName(std::size_t offset) const
{
    std::string name;
    for (std::size_t k = 0; k < loader_params::kNameFieldSize; ++k) {
        // The same byte order as in UploadBlock: the first character is the last byte of the first
        // quadlet.
        auto c = static_cast<char>(m_params[offset + 4 * (k / 4) + 3 - k % 4]);
        if (c == '\0') {
            return name.empty() ? std::nullopt : std::optional(name);
        }
        name += c;
    }
    // All 16 bytes were used without a NUL. The name is refused rather than cut short, and the
    // callers answer kLoaderStatusBadParameter.
    return std::nullopt;
}

// Both DeleteImage and CreateImage search through here, so the two agree on what counts as the
// same name. Unless names are exact, "DICE" finds "dice", and creating one while the other exists
// is refused.
std::vector<FlashImage>::iterator FwLoader::FindImage(const std::string& name)
{
    return std::find_if(m_images.begin(), m_images.end(), [&](const FlashImage& image) {
        return m_exactNames ? image.name == name : SameNameIgnoringCase(image.name, name);
    });
}

// Deleting and creating have durations of their own; all other opcodes, unknown ones included,
// take the common one.
std::uint32_t FwLoader::DurationMs(std::uint32_t opcode) const
{
    switch (opcode) {
    case LOADER_OP_DELETE_IMAGE: return m_timings.deleteMs;
    case LOADER_OP_CREATE_IMAGE: return m_timings.createMs;
    default: return m_timings.commandMs;
    }
}

}  // namespace sim
