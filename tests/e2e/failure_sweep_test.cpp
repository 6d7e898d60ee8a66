// Every failure the updater can meet, end to end: the real window (offscreen, scripted answers)
// against the real simulator, one table row per failure. Each row states what the user sees
// (message boxes in order, status line, buttons, whether the window closed) and what reached
// the device (its request log) and the flash images it ends with (after a restart on its state).
// The table runs through the socket backend and through the kernel backend; a row whose meaning
// differs on a kernel says so, and how (onKernel).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <tuple>

#include "image/image_file.h"
#include "image/image_writer.h"
#include "platform/socket/testing/request_time_limit.h"
#include "tests/e2e/backend_dimension.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/valid_image.h"
#include "tests/support/window_runner.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// A bound, not a duration: the longest row, a stalled driver's delete phase, takes about twenty
// seconds with the shortened request limit below.
constexpr int kRunTimeoutMs = 240000;
// The socket backend's request limit in the rows whose driver stalls (its probes of a silent
// driver take at most as long): the first stalled request then takes 200 ms instead of the
// shipped 5 s. Every answer the simulator does give in those rows comes within milliseconds,
// also under a sanitizer, so a request that reaches this limit is a stalled one.
constexpr std::chrono::milliseconds kStalledDriverRequestLimit{200};
constexpr int kDeviceFinishMs = 10000;
constexpr std::size_t kImageSize = 2048;  // four blocks: 512, 512, 512 and 511 bytes
constexpr BYTE kFiller = 0x11;
constexpr const char* kImageName = "IEEE1394_Firmware.bin";
// Answer for a retry prompt: a close request arrives while it is open.
constexpr int kCloseAtPrompt = -1;

// Traffic that every row with a device begins with: the vendor check at discovery (the stored
// ID is in order, so the lock is taken and released with no settings write) and the look-up of
// "dice" (index 0 "boot", index 1 "dice"); then the pre-update step and the whole upload.
#define DISCOVERY "lock-taken lock-free READ_DESCRIPTORx2"
#define PREPARE " lock-taken settings:18 lock-free"
#define UPLOAD " UPLOAD_BLOCKx4 UPLOAD_SUM"
// A delete attempt that fails, and the look at the descriptors that follows it: index 0 "boot",
// index 1 "dice", still there.
#define FAILED_DELETE " DELETE_IMAGE READ_DESCRIPTORx2"

enum class ImageFile { Valid, Missing, HeldOpen, TooLarge, Empty, NoMarker, ShortHeader, BadSum };
enum class Action { Open, Update, RemoveFileThenUpdate, HoldFileThenUpdate };
enum class CloseRequest { None, Posted, WindowManager };

struct SweepCase;

// A row whose meaning differs when the updater reaches the simulator through the kernel backend
// (the fake kernel's cards backed by it): why, and the row as it stands there (its faults
// moved, or what the kernel's user sees). Without an edit the row expects the same outcome.
struct OnKernel {
    const char* why = nullptr;
    std::function<void(SweepCase&)> edit = nullptr;
};

struct SweepCase {
    const char* name;
    // The bus.
    bool busPresent = true;
    std::function<void(nlohmann::json&)> editScenario = nullptr;
    std::vector<std::string> faults = {};
    int flashMs = 0;
    bool driverStalls = false;  // the request limit is kStalledDriverRequestLimit
    // The user.
    ImageFile file = ImageFile::Valid;
    Action action = Action::Update;
    CloseRequest close = CloseRequest::None;
    const char* closeWhenLogged = "";  // a close request once a request carrying this is logged
    int closeAtCount = 1;
    std::vector<int> retryAnswers = {};  // for the retry prompts, in order; Cancel when none left
    // What the user sees.
    std::vector<UINT> boxes = {};
    const char* updateAtBoxes = "";  // per box: '+' Update enabled behind it, '-' disabled
    UINT status = 0;                 // 0: empty status line
    bool closes = true;
    bool updateEnabledAtEnd = true;
    const char* fileVersion = "1.05";
    const char* deviceVersion = nullptr;  // Current Firmware Version; nullptr: not looked at
    // What reached the device: a shell pattern (fnmatch) over DeviceTraffic.
    const char* traffic = "";
    const char* images = nullptr;          // nullptr: not looked at
    const char* deviceFinishes = nullptr;  // an event the device still ends with after the close
    OnKernel onKernel = {};
};

void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

std::vector<BYTE> ImageBytes(ImageFile kind)
{
    std::vector<BYTE> bytes = test::ValidImage(kImageSize, kFileMajor, kFileMinor);
    switch (kind) {
    case ImageFile::TooLarge:
        return test::ValidImage(IMAGE_MAX_FILE_SIZE + 1, kFileMajor, kFileMinor);
    case ImageFile::Empty: return {};
    case ImageFile::NoMarker:
        for (std::size_t i = 0; i + IMAGE_MARKER_LENGTH <= bytes.size(); ++i) {
            if (std::memcmp(&bytes[i], IMAGE_MARKER, IMAGE_MARKER_LENGTH) == 0) {
                bytes[i] = 'X';
            }
        }
        SealImageSum(bytes);
        return bytes;
    case ImageFile::ShortHeader: {
        // The marker followed by 30 bytes: one short of the header, with a correct sum. The
        // writer puts a header only where a byte follows it, so it is written whole and cut.
        std::vector<BYTE> cut(kImageSize + IMAGE_HEADER_SIZE + 1, kFiller);
        EXPECT_EQ(PutImageHeader(cut, kImageSize, {kFileMajor, kFileMinor}), ImageWrite::Ok);
        cut.resize(kImageSize + IMAGE_HEADER_SIZE - 1);
        SealImageSum(cut);
        return cut;
    }
    case ImageFile::BadSum:
        SealImageSum(bytes, static_cast<BYTE>(IMAGE_BYTE_SUM + 1));
        return bytes;
    default: return bytes;
    }
}

// Another program holding the image file open, with its exclusive lock.
class HeldFile {
public:
    explicit HeldFile(const fs::path& path) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        EXPECT_EQ(::flock(m_fd, LOCK_EX | LOCK_NB), 0);
    }
    ~HeldFile() { ::close(m_fd); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

private:
    int m_fd;
};

std::vector<std::string> Texts(const std::vector<UINT>& ids)
{
    std::vector<std::string> texts;
    for (UINT id : ids) {
        texts.push_back(Text(id));
    }
    return texts;
}

bool IsRetryPrompt(const ui::MessageBoxCall& call)
{
    return call.text == Text(IDS_ROM_INIT_RETRY) || call.text == Text(IDS_ROM_UPDATE_RETRY);
}

void RemoveDevice(nlohmann::json& scenario)
{
    auto& nodes = scenario["adapters"][0]["nodes"];
    nodes.erase(nodes.begin() + kDeviceNode);
}

void StoreFaultyVendorId(nlohmann::json& scenario)
{
    DeviceNode(scenario)["stored_vendor_id"] = "0x00B700";
}

void OnlyBootImage(nlohmann::json& scenario)
{
    DeviceNode(scenario)["images"] =
        nlohmann::json::array({{{"name", "boot"}, {"major", 1}, {"minor", 0}}});
}

void SlowLoaderCommands(nlohmann::json& scenario) { scenario["timings"]["command_ms"] = 60; }

std::string DeviceVanishesAfter(int transactions)
{
    return R"({"kind": "vanish", "node": 1, "after": )" + std::to_string(transactions) + "}";
}

// The fake kernel reads the device's configuration ROM when the card is plugged in, as a kernel
// does at a bus reset, a quadlet at a time: its 30 quadlets and the one past its end. The
// simulator counts them among the device's transactions before the updater sends any.
constexpr int kRomReadsAtPlugIn = 31;
constexpr const char* kRomReadsCount =
    "the fake kernel's reads of the device's ROM when the card is plugged in count towards "
    "`after`: the fault is set that much later, so that it strikes the same request";

OnKernel VanishLater(int transactions)
{
    return {kRomReadsCount, [transactions](SweepCase& c) {
                c.faults = {DeviceVanishesAfter(transactions + kRomReadsAtPlugIn)};
            }};
}

// Loader commands that end at their first poll, so that an update takes the same transactions
// whatever the timing: for the rows that strike at the n-th transaction.
void InstantLoaderCommands(nlohmann::json& scenario) { scenario["timings"]["command_ms"] = 0; }

void DiceInCapitals(nlohmann::json& scenario)
{
    DeviceNode(scenario)["images"] =
        nlohmann::json::array({{{"name", "boot"}, {"major", 1}, {"minor", 0}},
                               {{"name", "DICE"}, {"major", 1}, {"minor", 2}}});
}

void DiceInCapitalsComparedExactly(nlohmann::json& scenario)
{
    DiceInCapitals(scenario);
    DeviceNode(scenario)["image_names"] = "exact";
}

// Another vendor's device plugs in, at the head of the chain, when the adapter's request
// `joinsAt` arrives: kJoinRequest is the upload's third block (its parameters), with commands
// that end at their first poll. Nodes after it are numbered one up.
constexpr int kJoinRequest = 99;
void AnotherDeviceJoinsAt(nlohmann::json& scenario, int joinsAt)
{
    InstantLoaderCommands(scenario);
    const nlohmann::json joining = {{"kind", "other"},
                                    {"vendor_id", "0x00C0FE"},
                                    {"model_id", "0x000300"},
                                    {"eui64", "0x00C0FE0000A10300"},
                                    {"joins_at", joinsAt}};
    auto& nodes = scenario["adapters"][0]["nodes"];
    nodes.insert(nodes.begin(), joining);
}

void AnotherDeviceJoinsDuringTheUpload(nlohmann::json& scenario)
{
    AnotherDeviceJoinsAt(scenario, kJoinRequest);
}

// Through the kernel backend the adapter counts more requests before the upload: the fake
// kernel's 90 at plug-in (the local node's ID, the topology map and the three nodes' ROMs, a
// quadlet at a time), less the 3 of discovery's that it answers from what it read then.
constexpr int kKernelRequestsBeforeUpload = 87;
constexpr const char* kKernelRequestsCount =
    "the adapter also counts the fake kernel's requests at plug-in, less the local ones it "
    "answers itself: the device joins that much later, so that it joins at the same block";

OnKernel JoinLater()
{
    return {kKernelRequestsCount, [](SweepCase& c) {
                c.editScenario = [](nlohmann::json& scenario) {
                    AnotherDeviceJoinsAt(scenario, kJoinRequest + kKernelRequestsBeforeUpload);
                };
            }};
}

OnKernel UnplugLater(int transactions)
{
    return {kRomReadsCount, [transactions](SweepCase& c) {
                c.faults = {R"({"kind": "unplug", "node": 1, "after": )" +
                            std::to_string(transactions + kRomReadsAtPlugIn) + "}"};
            }};
}

const SweepCase kCases[] = {
    // Discovery.
    {.name = "NoBus",
     .busPresent = false,
     .action = Action::Open,
     .boxes = {IDS_REQUIREMENTS},
     .updateAtBoxes = "+",
     .fileVersion = ""},
    {.name = "LockWordTaken",
     .faults = {R"({"kind": "lock_taken"})"},
     .action = Action::Open,
     .boxes = {IDS_COMM_ERROR},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = "fault:lock_taken",
     .images = kOldImages},
    {.name = "VendorRepairDoesNotStick",
     .editScenario = StoreFaultyVendorId,
     .faults = {R"({"kind": "repair_ignored"})"},
     .action = Action::Open,
     .boxes = {IDS_COMM_ERROR},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = "lock-taken fault:repair_ignored lock-free",
     .images = kOldImages},
    {.name = "NoDevice",
     .editScenario = RemoveDevice,
     .action = Action::Open,
     .closes = false,
     .updateEnabledAtEnd = false,
     .deviceVersion = "",
     .traffic = ""},
    {.name = "DeviceNotAnswering",
     .faults = {DeviceVanishesAfter(0)},
     .action = Action::Open,
     .closes = false,
     .updateEnabledAtEnd = false,
     .deviceVersion = "",
     .traffic = "fault:vanishx*",
     .images = kOldImages,
     .onKernel = {.why = "the fake kernel cannot read the device's ROM, so the node has no "
                         "device file and the backend answers the updater's requests to it "
                         "without sending them; the faults struck are the fake's ROM reads"}},
    // The device is found but its image "dice" cannot be read: no version, Update stays on.
    {.name = "DiceDescriptorUnreadable",
     .faults = {R"({"kind": "read_error", "address": "0xFFFFE010002C", "count": 1})"},
     .action = Action::Open,
     .closes = false,
     .deviceVersion = "",
     .traffic = "lock-taken lock-free READ_DESCRIPTOR fault:read_error",
     .images = kOldImages},
    // The image file when the window opens.
    {.name = "ImageFileMissing",
     .file = ImageFile::Missing,
     .action = Action::Open,
     .boxes = {IDS_FILE_OPEN_ERROR},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = DISCOVERY,
     .images = kOldImages},
    {.name = "ImageFileHeldOpen",
     .file = ImageFile::HeldOpen,
     .action = Action::Open,
     .boxes = {IDS_FILE_OPEN_ERROR},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = DISCOVERY,
     .images = kOldImages},
    {.name = "ImageFileTooLarge",
     .file = ImageFile::TooLarge,
     .action = Action::Open,
     .boxes = {IDS_FILE_INVALID},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = DISCOVERY,
     .images = kOldImages},
    {.name = "ImageFileEmpty",
     .file = ImageFile::Empty,
     .action = Action::Open,
     .boxes = {IDS_FILE_INVALID},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = DISCOVERY,
     .images = kOldImages},
    {.name = "ImageFileWithoutMarker",
     .file = ImageFile::NoMarker,
     .action = Action::Open,
     .boxes = {IDS_FILE_INVALID},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = DISCOVERY,
     .images = kOldImages},
    {.name = "ImageFileHeaderCutShort",
     .file = ImageFile::ShortHeader,
     .action = Action::Open,
     .boxes = {IDS_FILE_INVALID},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = DISCOVERY,
     .images = kOldImages},
    {.name = "ImageFileByteSumWrong",
     .file = ImageFile::BadSum,
     .action = Action::Open,
     .boxes = {IDS_FILE_INVALID},
     .updateAtBoxes = "+",
     .traffic = DISCOVERY,
     .images = kOldImages},
    // The image file when the worker opens it again.
    {.name = "ImageFileGoneAtUpdate",
     .action = Action::RemoveFileThenUpdate,
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE,
     .images = kOldImages},
    {.name = "ImageFileHeldOpenAtUpdate",
     .action = Action::HoldFileThenUpdate,
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE,
     .images = kOldImages},
    // The pre-update step.
    {.name = "PrepareWriteTimesOut",
     .faults = {R"({"kind": "write_error", "address": "0xFFFEE0001012"})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_COMM_ERROR},
     .updateAtBoxes = "+-",
     .traffic = DISCOVERY " lock-taken fault:write_errorx6 lock-free",
     .images = kOldImages},
    {.name = "PrepareFindsLockTaken",
     .faults = {R"({"kind": "lock_taken", "from": 2})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_COMM_ERROR},
     .updateAtBoxes = "+-",
     .traffic = DISCOVERY " fault:lock_taken",
     .images = kOldImages},
    // The upload and the sum.
    {.name = "BlockUploadStatusError",
     .faults = {R"({"kind": "loader_status", "opcode": "UPLOAD_BLOCK", "from": 2, "count": 1})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE " UPLOAD_BLOCKx2",
     .images = kOldImages},
    {.name = "BlockUploadBusError",
     .faults = {R"({"kind": "write_error", "address": "0xFFFFE010002C", "from": 3})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE " fault:write_errorx6",
     .images = kOldImages},
    // With commands that end at their first poll, the device is sent 60 transactions at
    // discovery and 14 in the pre-update step; then 5 per block and 6 for the sum. A write that
    // is not answered is tried 6 times.
    {.name = "DeviceStopsAnsweringDuringUpload",
     .editScenario = InstantLoaderCommands,
     .faults = {DeviceVanishesAfter(84)},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE " UPLOAD_BLOCKx2 fault:vanishx6",
     .images = kOldImages,
     .onKernel = VanishLater(84)},
    {.name = "SumRequestFails",
     .faults = {R"({"kind": "loader_status", "opcode": "UPLOAD_SUM"})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_COMM_ERROR},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_COMM_ERROR,
     .traffic = DISCOVERY PREPARE UPLOAD,
     .images = kOldImages},
    {.name = "SumsDiffer",
     .faults = {R"({"kind": "wrong_sum"})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_CHECKSUM_ERROR,
     .traffic = DISCOVERY PREPARE UPLOAD,
     .images = kOldImages},
    // The flash phases and their retry prompts.
    {.name = "DeleteFailsFiveTimesThenOk",
     .faults = {R"({"kind": "loader_status", "opcode": "DELETE_IMAGE", "count": 5})"},
     .retryAnswers = {IDOK},
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_INIT_RETRY, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "+-+",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .deviceVersion = "1.02",
     .traffic = DISCOVERY PREPARE UPLOAD FAILED_DELETE FAILED_DELETE FAILED_DELETE FAILED_DELETE
         FAILED_DELETE " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages},
    {.name = "DeleteFailsFiveTimesThenCancel",
     .faults = {R"({"kind": "loader_status", "opcode": "DELETE_IMAGE", "count": 5})"},
     .retryAnswers = {IDCANCEL},
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_INIT_RETRY},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_ROM_INIT,
     .traffic = DISCOVERY PREPARE UPLOAD FAILED_DELETE FAILED_DELETE FAILED_DELETE FAILED_DELETE
         FAILED_DELETE,
     .images = kOldImages},
    // Without "dice" at discovery there is no delete phase, so a retried create can succeed.
    {.name = "CreateFailsFiveTimesThenOk",
     .editScenario = OnlyBootImage,
     .faults = {R"({"kind": "loader_status", "opcode": "CREATE_IMAGE", "count": 5})"},
     .retryAnswers = {IDOK},
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_UPDATE_RETRY, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "+-+",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY PREPARE UPLOAD " CREATE_IMAGEx6",
     .images = "boot 1.00, dice 1.05"},
    {.name = "CreateFailsFiveTimesThenCancel",
     .faults = {R"({"kind": "loader_status", "opcode": "CREATE_IMAGE", "count": 5})"},
     .retryAnswers = {IDCANCEL},
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_UPDATE_RETRY},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_ROM_UPDATE,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE CREATE_IMAGEx5",
     .images = kNoDice},
    // After a failed create the retry goes straight to the create: "dice" is deleted already.
    {.name = "CreateFailsFiveTimesThenOkAfterDelete",
     .faults = {R"({"kind": "loader_status", "opcode": "CREATE_IMAGE", "count": 5})"},
     .retryAnswers = {IDOK},
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_UPDATE_RETRY, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "+-+",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE CREATE_IMAGEx6",
     .images = kNewImages},
    // The delete took effect but its status could not be read (the eighth status read): the
    // look at the descriptors that follows ("boot", then an index refused) finds "dice" gone,
    // and the delete counts as done.
    {.name = "DeleteDoneButItsStatusUnread",
     .faults = {R"({"kind": "read_error", "address": "0xFFFFE0100008", "from": 8, "count": 1})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE fault:read_error READ_DESCRIPTORx2"
                                         " CREATE_IMAGE",
     .images = kNewImages},
    // Close requests.
    {.name = "ClosePostedDuringUpload",
     .editScenario = SlowLoaderCommands,
     .close = CloseRequest::Posted,
     .closeWhenLogged = "loader=UPLOAD_BLOCK",
     .closeAtCount = 2,
     .boxes = {IDS_UPDATE_WARNING},
     .updateAtBoxes = "+",
     .status = IDS_STATUS_UPLOADING,
     .traffic = DISCOVERY PREPARE " UPLOAD_BLOCKx[23]",
     .images = kOldImages},
    {.name = "ClosePostedDuringSumRequest",
     .faults = {R"({"kind": "loader_hang", "opcode": "UPLOAD_SUM", "duration_ms": 1500})"},
     .close = CloseRequest::Posted,
     .closeWhenLogged = "loader=UPLOAD_SUM",
     .boxes = {IDS_UPDATE_WARNING},
     .updateAtBoxes = "+",
     .status = IDS_STATUS_UPLOADING,
     .traffic = DISCOVERY PREPARE UPLOAD,
     .images = kOldImages},
    {.name = "DeviceStopsAnsweringBeforeDelete",
     .editScenario = InstantLoaderCommands,
     .faults = {DeviceVanishesAfter(100)},
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_INIT_RETRY},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_ROM_INIT,
     .traffic = DISCOVERY PREPARE UPLOAD " fault:vanishx60",
     .images = kOldImages,
     .onKernel = VanishLater(100)},
    {.name = "ClosePostedAtRetryPrompt",
     .faults = {R"({"kind": "loader_status", "opcode": "DELETE_IMAGE", "count": 5})"},
     .retryAnswers = {kCloseAtPrompt},
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_INIT_RETRY},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_ROM_INIT,
     .traffic = DISCOVERY PREPARE UPLOAD FAILED_DELETE FAILED_DELETE FAILED_DELETE FAILED_DELETE
         FAILED_DELETE,
     .images = kOldImages},
    // A delete or create cut short by the close keeps running in the device.
    {.name = "ClosePostedDuringDelete",
     .flashMs = 1500,
     .close = CloseRequest::Posted,
     .closeWhenLogged = "loader=DELETE_IMAGE",
     .boxes = {IDS_UPDATE_WARNING},
     .updateAtBoxes = "+",
     .status = IDS_STATUS_ROM_INIT,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE",
     .images = kNoDice,
     .deviceFinishes = "loader DELETE_IMAGE finished"},
    {.name = "ClosePostedDuringCreate",
     .flashMs = 1500,
     .close = CloseRequest::Posted,
     .closeWhenLogged = "loader=CREATE_IMAGE",
     .boxes = {IDS_UPDATE_WARNING},
     .updateAtBoxes = "+",
     .status = IDS_STATUS_ROM_UPDATE,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages,
     .deviceFinishes = "loader CREATE_IMAGE finished"},
    // The window manager's close is refused while an update runs; the update goes on.
    {.name = "WindowManagerCloseRefusedDuringUpload",
     .editScenario = SlowLoaderCommands,
     .close = CloseRequest::WindowManager,
     .closeWhenLogged = "loader=UPLOAD_BLOCK",
     .closeAtCount = 2,
     .boxes = {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages},
    // A driver that takes requests and answers none: the first request gives up after the
    // request limit (5 s shipped, shortened here); every later one on the handle is sent only
    // once the driver answers a probe (the local node ID) within the probe's limit (200 ms
    // shipped, here the shortened request limit), which it never does. A write is tried 6 times;
    // the command register's is read back instead.
    {.name = "DriverStallsAtDiscovery",
     .faults = {R"({"kind": "driver_stall"})"},
     .driverStalls = true,
     .action = Action::Open,
     .boxes = {IDS_REQUIREMENTS},
     .updateAtBoxes = "+",
     .fileVersion = "",
     .traffic = "fault:driver_stall",
     .images = kOldImages},
    {.name = "DriverStallsDuringUpload",
     .faults = {R"({"kind": "driver_stall", "opcode": "UPLOAD_BLOCK", "from": 2})"},
     .driverStalls = true,
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE " UPLOAD_BLOCK fault:driver_stall probe:driver_stall",
     .images = kOldImages},
    // Five delete attempts: the first stalls at its command, then probes for the read back; the
    // other four probe for the 6 tries of their parameter block, and each attempt is followed by
    // a look at the descriptors that probes for the 6 tries of its own. So the prompt comes after
    // one request limit and 55 probe limits: with the shipped limits 5 s + 55 x 0.2 s, and the
    // pauses between attempts (4 x 500 ms) and between a write's tries (45 x 100 ms), about
    // 22.5 s, within the 30 s the retry prompt must come in (it took 155 s when every request
    // waited out the whole limit).
    {.name = "DriverStallsDuringDelete",
     .faults = {R"({"kind": "driver_stall", "opcode": "DELETE_IMAGE"})"},
     .driverStalls = true,
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_INIT_RETRY},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_ROM_INIT,
     .traffic = DISCOVERY PREPARE UPLOAD " fault:driver_stall probe:driver_stallx55",
     .images = kOldImages},
    // The close waits for the command in hand (its write, and the probe for the read back), then
    // the worker sees the stop.
    {.name = "ClosePostedWhileTheDriverStalls",
     .faults = {R"({"kind": "driver_stall", "opcode": "DELETE_IMAGE"})"},
     .driverStalls = true,
     .close = CloseRequest::Posted,
     .closeWhenLogged = "fault=driver_stall",
     .boxes = {IDS_UPDATE_WARNING},
     .updateAtBoxes = "+",
     .status = IDS_STATUS_ROM_INIT,
     .traffic = DISCOVERY PREPARE UPLOAD " fault:driver_stall probe:driver_stall",
     .images = kOldImages},
    // Writes that reach the device but whose acknowledgement is lost: the transport's retry
    // delivers them a second time. Taking the lock twice and writing a block's parameters twice
    // do no harm. A loader command is not sent again: the command register, read back, shows
    // that the device took it, so the delete and the create each run once.
    {.name = "LockWordAckLost",
     .faults = {R"({"kind": "lost_ack", "address": "0xFFFFE0000360", "from": 3, "count": 1})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY " fault:lost_ack lock-taken settings:18 lock-free" UPLOAD
                          " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages},
    {.name = "ParameterAreaAckLost",
     .faults = {R"({"kind": "lost_ack", "address": "0xFFFFE010002C", "from": 4, "count": 1})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY PREPARE " UPLOAD_BLOCK fault:lost_ack UPLOAD_BLOCKx3 UPLOAD_SUM"
                                  " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages},
    // The eighth command written is the delete, the ninth the create.
    {.name = "DeleteCommandAckLost",
     .faults = {R"({"kind": "lost_ack", "address": "0xFFFFE0100004", "from": 8, "count": 1})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages},
    {.name = "CreateCommandAckLost",
     .faults = {R"({"kind": "lost_ack", "address": "0xFFFFE0100004", "from": 9, "count": 1})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages},
    // A device unplugged for real leaves the self-IDs with a bus reset: the tool's requests,
    // made in the old generation, are refused at once (no retry), where a vanished device
    // leaves its writes unanswered six times (DeviceStopsAnsweringDuringUpload).
    {.name = "DeviceUnpluggedDuringUpload",
     .editScenario = InstantLoaderCommands,
     .faults = {R"({"kind": "unplug", "node": 1, "after": 84})"},
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE " UPLOAD_BLOCKx2 fault:unplug",
     .images = kOldImages,
     .onKernel = UnplugLater(84)},
    {.name = "AnotherDeviceJoinsDuringUpload",
     .editScenario = AnotherDeviceJoinsDuringTheUpload,
     .boxes = {IDS_UPDATE_WARNING, IDS_UPLOAD_ERROR},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_UPLOAD_ERROR,
     .traffic = DISCOVERY PREPARE " UPLOAD_BLOCKx2 write-failed:1111",
     .images = kOldImages,
     .onKernel = JoinLater()},
    // The tool finds "dice" whatever its case; a device that compares names exactly has no
    // "dice" to delete when it holds "DICE".
    {.name = "DiceInCapitalsOnADeviceIgnoringCase",
     .editScenario = DiceInCapitals,
     .boxes = {IDS_UPDATE_WARNING, IDS_UPDATE_COMPLETED},
     .updateAtBoxes = "++",
     .status = IDS_STATUS_COMPLETED,
     .closes = false,
     .deviceVersion = "1.02",
     .traffic = DISCOVERY PREPARE UPLOAD " DELETE_IMAGE CREATE_IMAGE",
     .images = kNewImages},
    {.name = "DiceInCapitalsOnADeviceComparingExactly",
     .editScenario = DiceInCapitalsComparedExactly,
     .boxes = {IDS_UPDATE_WARNING, IDS_ROM_INIT_RETRY},
     .updateAtBoxes = "+-",
     .status = IDS_STATUS_ROM_INIT,
     .deviceVersion = "1.02",
     .traffic = DISCOVERY PREPARE UPLOAD FAILED_DELETE FAILED_DELETE FAILED_DELETE FAILED_DELETE
         FAILED_DELETE,
     .images = "boot 1.00, DICE 1.02"},
};

class FailureSweepTest
    : public ::testing::TestWithParam<std::tuple<test::UpdaterBackend, SweepCase>> {};

std::string UpdateStates(const WindowOutcome& outcome)
{
    std::string states;
    for (const auto& box : outcome.boxes) {
        states += box.updateEnabled ? '+' : '-';
    }
    return states;
}

TEST_P(FailureSweepTest, ShowsTheUserAndLeavesTheDeviceAsExpected)
{
    const test::UpdaterBackend backend = std::get<0>(GetParam());
    SweepCase c = std::get<1>(GetParam());
    ASSERT_TRUE(!c.onKernel.edit || c.onKernel.why != nullptr) << "a kernel edit says why";
    std::string through = "through the socket backend";
    if (backend == test::UpdaterBackend::Kernel) {
        through = "through the kernel backend";
        if (c.onKernel.why != nullptr) {
            through += std::string(", where this row differs: ") + c.onKernel.why;
        }
        if (c.onKernel.edit) {
            c.onKernel.edit(c);
        }
    }
    SCOPED_TRACE(through);
    std::optional<platform::testing::ScopedRequestTimeLimit> shortLimit;
    if (c.driverStalls) {
        shortLimit.emplace(kStalledDriverRequestLimit);
    }
    test::Simulator bus;
    bus.PublishAsUpdatersBus(backend);  // with no bus started, the updater finds no adapter
    if (c.busPresent) {
        nlohmann::json scenario = DefaultScenario();
        if (c.editScenario) {
            c.editScenario(scenario);
        }
        std::vector<std::string> options{"--flash-ms", std::to_string(c.flashMs)};
        for (const auto& fault : c.faults) {
            options.insert(options.end(), {"--fault", fault});
        }
        ASSERT_TRUE(bus.Start(scenario.dump(), options));
    }
    test::WorkingFolder folder;
    if (c.file != ImageFile::Missing) {
        folder.WriteImage(ImageBytes(c.file));
    }
    std::optional<HeldFile> held;
    if (c.file == ImageFile::HeldOpen) {
        held.emplace(folder.Path() / kImageName);
    }

    std::deque<int> retryAnswers(c.retryAnswers.begin(), c.retryAnswers.end());
    auto answer = [&](const ui::MessageBoxCall& call) {
        if (!IsRetryPrompt(call)) {
            return AgreeToAll(call);
        }
        int given = retryAnswers.empty() ? IDCANCEL : retryAnswers.front();
        if (!retryAnswers.empty()) {
            retryAnswers.pop_front();
        }
        if (given == kCloseAtPrompt) {
            PostMessage(call.owner, WM_CLOSE, 0, 0);
            return ui::KEEP_OPEN;
        }
        return given;
    };
    test::WindowRunner runner;
    WindowOutcome outcome = RunWindow(
        runner,
        [&](CFUDlg& dialog, HWND hwnd) {
            if (c.action != Action::Open && !runner.Ended()) {
                if (c.action == Action::RemoveFileThenUpdate) {
                    fs::remove(folder.Path() / kImageName);
                }
                if (c.action == Action::HoldFileThenUpdate) {
                    held.emplace(folder.Path() / kImageName);
                }
                ui::ClickButton(hwnd, IDC_UPDATE);
                if (c.close != CloseRequest::None) {
                    EXPECT_TRUE(WaitForLog(bus, c.closeWhenLogged, c.closeAtCount, kRunTimeoutMs));
                    if (c.close == CloseRequest::Posted) {
                        PostMessage(hwnd, WM_CLOSE, 0, 0);
                    } else {
                        ui::RequestWindowClose(hwnd);
                    }
                }
            }
            WaitUntilSettled(dialog, runner, c.boxes.size(), kRunTimeoutMs);
        },
        answer, kRunTimeoutMs + kRunTimeoutMs);

    EXPECT_EQ(outcome.BoxTexts(), Texts(c.boxes));
    EXPECT_EQ(UpdateStates(outcome), c.updateAtBoxes);
    EXPECT_EQ(outcome.status, c.status != 0 ? Text(c.status) : "");
    EXPECT_EQ(outcome.closedByItself, c.closes);
    EXPECT_EQ(outcome.fileVersion, c.fileVersion);
    if (c.deviceVersion != nullptr) {
        EXPECT_EQ(outcome.currentVersion, c.deviceVersion);
    }
    EXPECT_EQ(outcome.updateEnabled, c.updateEnabledAtEnd);
    EXPECT_TRUE(outcome.refreshEnabled);
    EXPECT_TRUE(outcome.exitEnabled);
    EXPECT_TRUE(outcome.systemCloseEnabled);
    if (!c.busPresent) {
        return;
    }
    if (c.deviceFinishes != nullptr) {
        EXPECT_TRUE(WaitForLogLine(bus, c.deviceFinishes, kDeviceFinishMs));
    }
    const std::string traffic = DeviceTraffic(bus.Log());
    EXPECT_EQ(::fnmatch(c.traffic, traffic.c_str(), 0), 0)
        << "device traffic: " << traffic << "\nexpected:       " << c.traffic;
    if (c.images != nullptr) {
        EXPECT_EQ(ImagesAfterRestart(bus), c.images);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFailure, FailureSweepTest,
                         ::testing::Combine(::testing::ValuesIn(kBackends),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& testParam) {
                             return std::string(std::get<1>(testParam.param).name) +
                                    BackendSuffix(std::get<0>(testParam.param));
                         });

}  // namespace
