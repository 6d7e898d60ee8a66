#include "tests/app/window_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>

#include "image/image_file.h"
#include "image/image_writer.h"

namespace fu_test {

namespace fs = std::filesystem;

WorkingFolder::WorkingFolder()
{
    static int counter = 0;
    m_path = fs::temp_directory_path() /
             ("fu-window-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::create_directories(m_path);
    m_previous = fs::current_path();
    fs::current_path(m_path);
}

WorkingFolder::~WorkingFolder()
{
    fs::current_path(m_previous);
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

void WorkingFolder::WriteImage(const std::vector<BYTE>& bytes) const
{
    const ImageWrite written = WriteImageFile(m_path / "IEEE1394_Firmware.bin", bytes);
    EXPECT_EQ(written, ImageWrite::Ok) << DescribeImageWrite(written);
}

std::vector<std::string> WorkingFolder::Listing() const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_path)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

BYTE Filler(std::size_t i) { return static_cast<BYTE>((i * 7 + 3) & 0x7F); }

}  // namespace

std::vector<BYTE> ValidImage(std::size_t size, int major, int minor)
{
    const std::size_t at = size > 200 ? 100 : 0;
    // The size the writer makes nearest to the one asked for; a different one is cut or grown
    // to size afterwards, with the sum sealed again.
    const std::size_t made =
        std::clamp(size, ImageMinimumSize(at), std::size_t{IMAGE_MAX_FILE_SIZE});
    std::vector<BYTE> bytes;
    const ImageWrite result = MakeImage({made, at, {major, minor}, {}}, Filler, bytes);
    EXPECT_EQ(result, ImageWrite::Ok) << DescribeImageWrite(result);
    if (result != ImageWrite::Ok || made == size) {
        return bytes;
    }
    bytes.resize(size);
    for (std::size_t i = made; i < size; ++i) {
        bytes[i] = Filler(i);
    }
    SealImageSum(bytes);
    return bytes;
}

WindowHarness::WindowHarness()
{
    ui::EnsureApplication();
    ui::SetMessageBoxHandler([this](const ui::MessageBoxCall& call) {
        m_run.boxes.push_back(call);
        if (m_answers.empty()) {
            return IDOK;
        }
        int answer = m_answers.front();
        m_answers.pop_front();
        return answer;
    });
}

WindowHarness::~WindowHarness()
{
    ui::SetMessageBoxHandler({});
    ui::SetDialogShownHook({});
    ui::SetDialogEndHook({});
}

WindowRun WindowHarness::Run(CFUDlg& dialog, const std::function<void(CFUDlg&, HWND)>& script,
                             int timeoutMs)
{
    m_run = WindowRun{};
    ui::SetDialogEndHook([this](HWND hwnd) {
        m_run.controlsAtEnd = ui::Controls(hwnd);
        m_run.dialogAtEnd = ui::Dialog(hwnd);
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&dialog] {
        ADD_FAILURE() << "the window was still open when the test's time ran out";
        dialog.EndDialog(-2);
    });
    ui::SetDialogShownHook([this, &dialog, &script, &watchdog, timeoutMs](HWND hwnd) {
        watchdog.start(timeoutMs);
        m_run.scriptRan = true;
        if (script) {
            script(dialog, hwnd);
        }
    });
    m_run.result = dialog.DoModal();
    ui::SetDialogShownHook({});
    ui::SetDialogEndHook({});
    return m_run;
}

const ui::ControlInfo* ControlOf(const WindowRun& run, int id)
{
    for (const auto& control : run.controlsAtEnd) {
        if (control.id == id) {
            return &control;
        }
    }
    return nullptr;
}

std::string TextOf(const WindowRun& run, int id)
{
    const ui::ControlInfo* control = ControlOf(run, id);
    return control != nullptr ? control->text : "<no such control>";
}

std::string TextOfNow(HWND dialog, int id)
{
    for (const auto& control : ui::Controls(dialog)) {
        if (control.id == id) {
            return control.text;
        }
    }
    return "<no such control>";
}

CString LoadText(UINT id)
{
    CString text;
    text.LoadString(id);
    return text;
}

}  // namespace fu_test
