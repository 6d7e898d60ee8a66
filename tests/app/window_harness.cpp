#include "tests/app/window_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "image/image_file.h"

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
    std::ofstream out(m_path / "IEEE1394_Firmware.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

std::vector<BYTE> ValidImage(std::size_t size, int major, int minor)
{
    std::vector<BYTE> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<BYTE>((i * 7 + 3) & 0x7F);
    }
    const std::size_t at = size > 200 ? 100 : 0;
    std::memcpy(&bytes[at], IMAGE_MARKER, IMAGE_MARKER_LENGTH);
    std::string major_text = std::to_string(major) + " ";
    std::string minor_text = (minor < 10 ? "0" : "") + std::to_string(minor) + " ";
    std::memcpy(&bytes[at + IMAGE_MAJOR_OFFSET], major_text.data(), major_text.size());
    std::memcpy(&bytes[at + IMAGE_MINOR_OFFSET], minor_text.data(), minor_text.size());
    bytes.back() = 0;
    bytes.back() = static_cast<BYTE>(IMAGE_BYTE_SUM - ImageByteSum(bytes));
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
