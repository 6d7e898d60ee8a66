// Fuzz target: discovery, and what the window does after it, over arbitrary device memory.
// One adapter (direct_bus.h) serves a small bus whose remote nodes answer every read from the
// input's configuration ROM, register space and loader windows (layout in fuzz_layouts.h), with
// failures where the input's fault mask says. CFwDevice::Discover walks the ROM, the vendor
// block table and the nickname; on success FindImage reads the loader's descriptors and
// PrepareForUpdate takes the vendor lock again. Checked: no request and no wait is unbounded,
// the texts stay within their bounds, and no adapter connection is left open.
#include <algorithm>
#include <cstring>
#include <vector>

#include "bus/byte_fields.h"
#include "bus/node_enumeration.h"
#include "device/device_layout.h"
#include "device/fw_device.h"
#include "platform/win32/kernel.h"
#include "tests/fuzz/direct_bus.h"
#include "tests/fuzz/fuzz_layouts.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Layout = fuzz::DiscoveryInput;

constexpr ULONGLONG LOCAL_UNIQUE_ID = 0x0011B7C4FFFFFFFFull;
constexpr std::size_t FAULT_MASK_BITS = 64;

// Upper bounds of one input's run, above what the bounded walks need: the scan (4 passes of 63
// nodes, 756 reads), the 64 listed records of at most 256 ROM reads each (a map may count 63
// nodes for 2 self-IDs: the records without one address node 0), the vendor table (256
// entries, 3 reads each), the model name and nickname (under 600 reads), 32 descriptor reads
// of at most 55 requests each, and 6 attempts for each write.
constexpr unsigned MAX_ASYNC_REQUESTS = 25000;
// Sleeps: 32 descriptor commands of 400 ms with up to 1 s of write retries each, and a few
// seconds of write retries around the vendor lock.
constexpr unsigned long long MAX_SLEPT_MS = 60000;

// The longest texts a device can hand over: a text leaf is read within the ROM (at most 255
// data quadlets), a counted string holds at most 255 characters.
constexpr std::size_t MAX_MODEL_NAME = 255 * 4;
constexpr std::size_t MAX_NICKNAME = 255;

struct Window {
    std::size_t inputOffset;
    DWORD adrLo;
    std::size_t size;
    bool anyAdrHi;  // the vendor settings area has an AdrHi of its own
    bool writable;
};
constexpr Window WINDOWS[] = {
    {Layout::ROM, Layout::ROM_ADR_LO, Layout::ROM_SIZE, false, false},
    {Layout::REGISTERS, Layout::REGISTERS_ADR_LO, Layout::REGISTERS_SIZE, true, true},
    {Layout::LOADER, Layout::LOADER_ADR_LO, Layout::LOADER_SIZE, false, false},
};

// The bus and the device memory of one input.
class DeviceModel {
public:
    explicit DeviceModel(const std::vector<BYTE>& input)
        : m_memory(input), m_bus(GUID_BUS_INTERFACE, [this](DWORD code, BYTE* buffer, DWORD size) {
              return Answer(code, buffer, size);
          })
    {}

    const fuzz::DirectBus& Bus() const { return m_bus; }

private:
    DWORD Answer(DWORD code, BYTE* buffer, DWORD size)
    {
        switch (code) {
        case IOCTL_BUS_LOCAL_REQUEST: return AnswerLocalRequest(buffer, size);
        case IOCTL_BUS_GET_LOCAL_NODE_ID:
            fuzz::Check(size >= 1, "a local node request has its reply byte");
            buffer[0] = m_memory[Layout::LOCAL_NODE_REPLY];
            return ERROR_SUCCESS;
        case IOCTL_BUS_ASYNC_READ: return AnswerAsync(buffer, size, false);
        case IOCTL_BUS_ASYNC_WRITE: return AnswerAsync(buffer, size, true);
        default: fuzz::Check(false, "only the four bus requests are sent");
        }
        return ERROR_NOT_SUPPORTED;
    }

    DWORD AnswerLocalRequest(BYTE* buffer, DWORD size)
    {
        if (LoadLe32(buffer + LocalRequest::SUBCOMMAND) == LOCAL_REQ_UNIQUE_ID) {
            StoreLe32(buffer + LocalRequest::UNIQUE_ID_LOW, static_cast<DWORD>(LOCAL_UNIQUE_ID));
            StoreLe32(buffer + LocalRequest::UNIQUE_ID_HIGH,
                      static_cast<DWORD>(LOCAL_UNIQUE_ID >> 32));
            return ERROR_SUCCESS;
        }
        fuzz::Check(size == TOPOLOGY_MAP_BUFFER_SIZE, "topology map buffer size");
        BYTE* map = buffer + LocalRequest::READ_DATA;
        const WORD selfIds = std::min<WORD>(m_memory[Layout::SELF_ID_COUNT], Layout::MAX_SELF_IDS);
        StoreLe32(map + TopologyMap::GENERATION, m_memory[Layout::GENERATION]);
        StoreLe16(map + TopologyMap::NODE_COUNT, m_memory[Layout::NODE_COUNT_FIELD]);
        StoreLe16(map + TopologyMap::SELF_ID_COUNT, selfIds);
        std::copy_n(m_memory.begin() + Layout::SELF_IDS, 4 * selfIds, map + TopologyMap::SELF_IDS);
        return ERROR_SUCCESS;
    }

    bool FaultInjected(unsigned request) const
    {
        if (request >= FAULT_MASK_BITS) {
            return false;
        }
        return (m_memory[Layout::FAULT_MASK + request / 8] >> (request % 8) & 1u) != 0;
    }

    DWORD AnswerAsync(BYTE* buffer, DWORD size, bool write)
    {
        const unsigned request = m_asyncRequests++;
        fuzz::Check(m_asyncRequests <= MAX_ASYNC_REQUESTS, "bus requests bounded");
        fuzz::Check(size >= AsyncRequest::OVERHEAD, "a request's buffer holds its 40 bytes");
        const DWORD length = LoadLe32(buffer + AsyncRequest::LENGTH);
        fuzz::Check(std::size_t{size} == std::size_t{length} + AsyncRequest::OVERHEAD,
                    "a request's buffer is its payload and 40 bytes");
        if (FaultInjected(request)) {
            return ERROR_SEM_TIMEOUT;
        }
        const WORD adrHi = LoadLe16(buffer + AsyncRequest::ADR_HI);
        const DWORD adrLo = LoadLe32(buffer + AsyncRequest::ADR_LO);
        BYTE* payload = buffer + AsyncRequest::PAYLOAD;
        for (const Window& window : WINDOWS) {
            const DWORD offset = adrLo - window.adrLo;  // modulo 2^32: below is far above
            if ((adrHi != DEVICE_ADR_HI && !window.anyAdrHi) || offset >= window.size ||
                length > window.size - offset) {
                continue;
            }
            BYTE* memory = m_memory.data() + window.inputOffset + offset;
            if (!write) {
                std::memcpy(payload, memory, length);
            } else if (window.writable) {
                std::memcpy(memory, payload, length);
            }
            return ERROR_SUCCESS;
        }
        return ERROR_SEM_TIMEOUT;  // nothing answers there
    }

    std::vector<BYTE> m_memory;
    unsigned m_asyncRequests = 0;
    fuzz::DirectBus m_bus;
};

bool HasNoNul(const std::string& text) { return text.find('\0') == std::string::npos; }

void CheckTexts(const CFwDevice& device, LONG result)
{
    const std::string model = device.GetModelName();
    const std::string nickname = device.GetNickname();
    fuzz::Check(model.size() <= MAX_MODEL_NAME && HasNoNul(model), "model name bounded");
    fuzz::Check(nickname.size() <= MAX_NICKNAME && HasNoNul(nickname), "nickname bounded");
    if (result != DISCOVER_OK) {
        fuzz::Check(model.empty() && nickname.empty(), "no texts without a target");
    }
}

// What the window does with a found target: the flash image's descriptor, then the step
// before an update.
void UseTarget(CFwDevice& device)
{
    fuzz::Check(g_CurrentNode.IsLocal == 0, "the target is a remote node");
    device.SetHandle(g_CurrentNode.Handle);
    ImageDescriptor descriptor;
    descriptor.quadlets[0] = 0xFFFFFFFF;  // a name FindImage never finds
    if (device.FindImage(&descriptor)) {
        fuzz::Check(DescriptorNamesFlashImage(descriptor), "FindImage finds only \"dice\"");
    } else {
        fuzz::Check(descriptor.quadlets[0] == 0xFFFFFFFF, "a failed FindImage leaves it");
    }
    device.PrepareForUpdate();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    platform::testing::ManualClock& clock = fuzz::QuietPlatform();
    DeviceModel model(fuzz::Padded(data, size, Layout::SIZE));
    const unsigned long long sleptBefore = clock.TotalSlept();

    CFwDevice device;
    const LONG result = device.Discover();
    fuzz::Check(result >= DISCOVER_OK && result <= DISCOVER_LOCK_FAILED, "a DISCOVER_ result");
    CheckTexts(device, result);
    fuzz::Check(model.Bus().OpenHandleCount() == (result == DISCOVER_OK ? 1u : 0u),
                "only the target's connection stays open");
    if (result == DISCOVER_OK) {
        UseTarget(device);
        CloseHandle(g_CurrentNode.Handle);  // as Refresh does
    }
    g_CurrentNode = NodeRecord{};
    fuzz::Check(clock.TotalSlept() - sleptBefore <= MAX_SLEPT_MS, "waits bounded");
    return 0;
}
