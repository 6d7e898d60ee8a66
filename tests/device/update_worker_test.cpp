// The update worker against the fake device, with a recording window and a manual clock: the
// notifications it posts in order, the commands that reach the device, the stop checks, the
// retries with both answers, and that only a checked image is flashed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "device/update_worker.h"
#include "image/image_writer.h"
#include "platform/ui/testing/window_test_support.h"
#include "tests/device/device_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using fake::FakeDevice;

constexpr DWORD OP_READ_DESCRIPTOR = 0;
constexpr DWORD OP_DELETE = 1;
constexpr DWORD OP_CREATE = 2;
constexpr DWORD OP_UPLOAD = 3;
constexpr DWORD OP_SUM = 4;

struct Note {
    UINT message;
    LPARAM code;
    WPARAM wParam;
    bool operator==(const Note&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Note& note)
{
    static const char* const names[] = {"UPLOAD", "ROM_INIT", "ROM_UPDATE"};
    return out << names[note.message - WM_FU_UPLOAD] << ":" << note.code << "(" << note.wParam
               << ")";
}

Note Upload(LPARAM code, WPARAM bytes = 0) { return {WM_FU_UPLOAD, code, bytes}; }
Note RomInit(LPARAM code) { return {WM_FU_ROM_INIT, code, 0}; }
Note RomUpdate(LPARAM code) { return {WM_FU_ROM_UPDATE, code, 0}; }

// A valid image from the image writer: marker in the middle, or at offset 0 when it fits only
// there, version 2.07, byte sum 0xFF.
std::vector<BYTE> ValidImage(std::size_t size)
{
    const std::size_t middle = size / 2;
    const std::size_t at = size >= ImageMinimumSize(middle) ? middle : 0;
    std::vector<BYTE> bytes;
    const ImageWrite made = MakeImage(
        {size, at, {2, 7}, {}}, [](std::size_t i) { return static_cast<BYTE>(i * 31 + 7); }, bytes);
    EXPECT_EQ(made, ImageWrite::Ok) << DescribeImageWrite(made);
    return bytes;
}

// One allocation of the armed size fails, once: the worker's buffer for the file's bytes.
std::atomic<std::size_t> g_failAllocationOf{0};
// On the thread that armed it, the n-th allocation from now fails (0: none), and every one is
// counted.
thread_local unsigned long t_allocationsUntilFailure = 0;
thread_local unsigned long t_allocations = 0;

// The clock of the worker tests, through which a test plays the window while the worker waits:
// onSleep runs after each sleep, on the worker's thread.
class WatchedClock : public platform::testing::ManualClock {
public:
    void SleepFor(DWORD milliseconds) override
    {
        ManualClock::SleepFor(milliseconds);
        if (onSleep) {
            onSleep(milliseconds);
        }
    }
    std::function<void(DWORD)> onSleep;
};

// The window's side as the worker sees it: the shared flags, the loader, and a window that
// records every notification; `onNote` plays the window's answers.
class WorkerTest : public fake::DeviceFixture, public CUpdateHost {
protected:
    WorkerTest()
    {
        m_window = platform::ui::testing::CreateMessageSink([this](UINT m, WPARAM w, LPARAM l) {
            {
                std::lock_guard lock(m_mutex);
                m_notes.push_back({m, l, w});
            }
            if (onNote) {
                onNote(Note{m, l, w});
            }
        });
        m_loader.SetHandle(handle);
        m_imageDesc = FakeDevice::Descriptor("dice", 1, 5);
        device.SetImages({m_imageDesc});
    }
    ~WorkerTest() override { platform::ui::testing::DestroyMessageSink(m_window); }

public:
    // Writes the image file and takes its header as the one the window checked.
    std::vector<BYTE> WriteImage(const std::vector<BYTE>& bytes, bool headerChecked = true)
    {
        EXPECT_EQ(WriteImageFile(IMAGE_FILE_NAME, bytes), ImageWrite::Ok);
        if (headerChecked && CheckImageBytes(bytes, IMAGE_MARKER, m_header) != ImageCheck::Ok) {
            std::memset(m_header, 0, sizeof m_header);
        }
        return bytes;
    }

protected:
    UpdateShared GetUpdateShared() override
    {
        return {m_window, m_stop,      m_state,  m_proceed, m_cancelled,
                m_length, m_imageDesc, m_loader, m_header};
    }

    UINT Run() { return UpdateWorkerProc(static_cast<CUpdateHost*>(this)); }

    std::vector<Note> Notes()
    {
        std::lock_guard lock(m_mutex);
        return m_notes;
    }
    // Room for a run's notifications, so that recording them takes no memory.
    void ReserveNotes()
    {
        constexpr std::size_t kNotesOfARun = 4096;
        std::lock_guard lock(m_mutex);
        if (m_notes.capacity() - m_notes.size() < kNotesOfARun) {
            m_notes.reserve(m_notes.size() + 4 * kNotesOfARun);
        }
    }
    // The notifications without the progress steps, and the progress values on their own.
    std::vector<Note> Steps()
    {
        std::vector<Note> steps;
        for (const Note& n : Notes()) {
            if (!(n.message == WM_FU_UPLOAD && n.code == UPLOAD_PROGRESS)) {
                steps.push_back(n);
            }
        }
        return steps;
    }
    std::vector<WPARAM> Progress()
    {
        std::vector<WPARAM> values;
        for (const Note& n : Notes()) {
            if (n.message == WM_FU_UPLOAD && n.code == UPLOAD_PROGRESS) {
                values.push_back(n.wParam);
            }
        }
        return values;
    }

    // The user's answers to a retry prompt: OK, Cancel, or closing the window.
    enum class Answer { Proceed, Cancel, Stop };
    void Give(Answer answer)
    {
        switch (answer) {
        case Answer::Proceed: m_proceed = 1; break;
        case Answer::Cancel: m_cancelled = 1; break;
        case Answer::Stop: m_stop = STOP_REQUESTED; break;
        }
    }

    // What a run with the user at its retry prompts saw: the loader commands sent by each look
    // the worker took for the answer, and every sleep of the run.
    struct Prompted {
        std::vector<std::vector<DWORD>> commandsAtEachLook;
        std::vector<DWORD> sleeps;
    };
    // Runs the worker with the user at its retry prompts, who gives `answer` only once the worker
    // is seen waiting for it: at a look for the answer (a PROCEED_POLL_MS sleep), never before.
    // A worker that goes on without waiting is never answered.
    Prompted RunAnsweringOnceWaiting(Answer answer)
    {
        Prompted prompted;
        WatchedClock watched;
        watched.onSleep = [&](DWORD ms) {
            if (ms == PROCEED_POLL_MS) {
                prompted.commandsAtEachLook.push_back(device.LoaderCommandsSeen());
                Give(answer);
            }
        };
        platform::testing::SetClockHooks(&watched);
        Run();
        platform::testing::SetClockHooks(&clock);
        prompted.sleeps = watched.Sleeps();
        return prompted;
    }

    std::function<void(const Note&)> onNote;
    std::atomic<LONG> m_stop{0};
    std::atomic<LONG> m_state{0};
    std::atomic<BYTE> m_proceed{1};
    std::atomic<BYTE> m_cancelled{0};
    std::atomic<LONG> m_length{0};
    ImageDescriptor m_imageDesc;
    CFwLoader m_loader;
    BYTE m_header[IMAGE_HEADER_SIZE] = {};
    HWND m_window = nullptr;

private:
    std::mutex m_mutex;
    std::vector<Note> m_notes;
    test::WorkingFolder m_folder{"fu-worker"};
};

const std::vector<Note> kFlashedWithDelete = {RomInit(PHASE_STARTED), RomInit(PHASE_DONE),
                                              RomUpdate(PHASE_STARTED), RomUpdate(PHASE_DONE)};

TEST_F(WorkerTest, UploadsAllButTheLastByteInBlocksThenDeletesAndCreates)
{
    struct Case {
        std::size_t size;
        std::vector<WPARAM> progress;
    } cases[] = {
        {513, {512}},
        {1000, {512, 999}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        device.SetImages({m_imageDesc});
        device.ClearOps();
        auto bytes = WriteImage(ValidImage(c.size));
        WorkerTest::onNote = nullptr;
        std::size_t before = Notes().size();
        EXPECT_EQ(Run(), 0u);
        std::vector<Note> all = Notes();
        std::vector<Note> notes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::vector<Note> expected = {Upload(UPLOAD_STARTED)};
        for (WPARAM p : c.progress) {
            expected.push_back(Upload(UPLOAD_PROGRESS, p));
        }
        expected.insert(expected.end(), kFlashedWithDelete.begin(), kFlashedWithDelete.end());
        EXPECT_EQ(notes, expected);
        EXPECT_EQ(m_length.load(), static_cast<LONG>(c.size - 1));
        EXPECT_EQ(m_state.load(), WORKER_RUNNING);
    }
    EXPECT_EQ(device.LoaderCommandsSeen(),
              (std::vector<DWORD>{OP_UPLOAD, OP_SUM, OP_DELETE, OP_CREATE, OP_UPLOAD, OP_UPLOAD,
                                  OP_SUM, OP_DELETE, OP_CREATE}));
    auto created = device.CreatedImages();
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0], (fake::CreatedImage{512, 0x00030000, 0x00030040, "dice"}));
    EXPECT_EQ(created[1], (fake::CreatedImage{999, 0x00030000, 0x00030040, "dice"}));
}

TEST_F(WorkerTest, FullSizeImageReachesTheDeviceByteForByte)
{
    auto bytes = WriteImage(ValidImage(IMAGE_MAX_FILE_SIZE));
    EXPECT_EQ(Run(), 0u);
    auto progress = Progress();
    ASSERT_EQ(progress.size(), 1954u) << "999999 bytes in blocks of 512";
    EXPECT_EQ(progress.front(), 512u);
    EXPECT_EQ(progress.back(), 999999u);
    auto uploaded = device.UploadedBytes();
    ASSERT_GE(uploaded.size(), 999999u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end() - 1, uploaded.begin()));
    EXPECT_EQ(Steps().back(), RomUpdate(PHASE_DONE));
    EXPECT_EQ(device.CreatedImages().at(0).length, 999999u);
}

TEST_F(WorkerTest, SumCountsBytesAsUnsignedIntoThirtyTwoBits)
{
    // Bytes of 0xFF everywhere but the header: a signed sum would differ from the device's.
    auto bytes = ValidImage(600);
    for (std::size_t i = 0; i < 250; ++i) {
        bytes[i] = 0xFF;
    }
    SealImageSum(bytes);
    WriteImage(bytes);
    EXPECT_EQ(Run(), 0u);
    EXPECT_EQ(Steps().back(), RomUpdate(PHASE_DONE)) << "the device's sum agreed";
}

TEST_F(WorkerTest, WithoutADiceImageOnlyTheCreatePhaseRuns)
{
    m_imageDesc = FakeDevice::Descriptor("boot", 1, 0);
    device.SetImages({});
    WriteImage(ValidImage(513));
    Run();
    EXPECT_EQ(Steps(), (std::vector<Note>{Upload(UPLOAD_STARTED), RomUpdate(PHASE_STARTED),
                                          RomUpdate(PHASE_DONE)}));
    EXPECT_EQ(device.LoaderCommandsSeen(), (std::vector<DWORD>{OP_UPLOAD, OP_SUM, OP_CREATE}));
}

TEST_F(WorkerTest, UploadFailuresEndTheWorkerWithTheirNotification)
{
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> fault;
        LPARAM code;
        std::vector<DWORD> commands;
    } cases[] = {
        {"block upload fails",
         [](FakeDevice& d) { d.FailCommand(OP_UPLOAD, 7, 1); },
         UPLOAD_FAILED,
         {OP_UPLOAD}},
        {"sum request fails",
         [](FakeDevice& d) { d.FailCommand(OP_SUM, 7, 1); },
         UPLOAD_COMM_ERROR,
         {OP_UPLOAD, OP_UPLOAD, OP_SUM}},
        {"sums differ",
         [](FakeDevice& d) { d.SetReportedSum(0x12345678); },
         UPLOAD_SUM_ERROR,
         {OP_UPLOAD, OP_UPLOAD, OP_SUM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice fresh(2);
        bus.Attach(fresh);
        g_CurrentNode.NodeID = fresh.Number();
        c.fault(fresh);
        WriteImage(ValidImage(1000));
        std::size_t before = Notes().size();
        m_state = 0;
        Run();
        std::vector<Note> all = Notes();
        std::vector<Note> notes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back(), Upload(c.code));
        EXPECT_EQ(fresh.LoaderCommandsSeen(), c.commands);
        EXPECT_TRUE(fresh.CreatedImages().empty());
        bus.Detach(fresh);
    }
}

TEST_F(WorkerTest, OnlyTheCheckedImageIsFlashed)
{
    const std::vector<Note> announcedThenFailed = {Upload(UPLOAD_STARTED), Upload(UPLOAD_FAILED)};
    struct Case {
        const char* name;
        std::function<void(WorkerTest&)> prepare;
        bool announced = true;  // the file opened: UPLOAD_STARTED comes before the failure
    } cases[] = {
        {"file missing", [](WorkerTest&) { fs::remove(IMAGE_FILE_NAME); }, false},
        {"replaced by another version after the check",
         [](WorkerTest& t) {
             auto checked = ValidImage(2000);
             t.WriteImage(checked);
             auto other = checked;  // same marker place, minor 97
             EXPECT_EQ(PutImageHeaderNumber(other, 1000, ImageNumberField::Minor, "97"),
                       ImageWrite::Ok);
             SealImageSum(other);
             t.WriteImage(other, false);
         }},
        {"truncated after the check",
         [](WorkerTest& t) {
             auto checked = t.WriteImage(ValidImage(2000));
             checked.resize(1500);
             t.WriteImage(checked, false);
         }},
        {"byte sum broken after the check",
         [](WorkerTest& t) {
             auto checked = t.WriteImage(ValidImage(2000));
             checked[10] ^= 0x01;
             t.WriteImage(checked, false);
         }},
        {"one byte", [](WorkerTest& t) { t.WriteImage({0xFF}); }},
        {"empty", [](WorkerTest& t) { t.WriteImage({}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device.ClearOps();
        c.prepare(*this);
        std::size_t before = Notes().size();
        Run();
        std::vector<Note> all = Notes();
        std::vector<Note> notes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(notes.empty());
        EXPECT_EQ(notes.back(), Upload(UPLOAD_FAILED));
        EXPECT_LE(notes.size(), 2u) << "no block and no phase";
        EXPECT_EQ(notes,
                  c.announced ? announcedThenFailed : std::vector<Note>{Upload(UPLOAD_FAILED)});
        EXPECT_TRUE(device.Ops().empty()) << "nothing reaches the device";
    }
}

TEST_F(WorkerTest, NoMemoryForTheFileFailsTheUploadInsteadOfEndingTheProcess)
{
    WriteImage(ValidImage(4099));
    g_failAllocationOf = 4099;
    Run();
    EXPECT_EQ(g_failAllocationOf.exchange(0), 0u) << "the buffer of the file's size was asked for";
    EXPECT_EQ(Notes(), (std::vector<Note>{Upload(UPLOAD_STARTED), Upload(UPLOAD_FAILED)}));
    EXPECT_EQ(m_length.load(), 4098);
    EXPECT_EQ(m_state.load(), WORKER_RUNNING);
    EXPECT_TRUE(device.Ops().empty()) << "nothing reaches the device";
}

TEST_F(WorkerTest, EmptyFileAnnouncesMinusOneThenFails)
{
    WriteImage({});
    Run();
    EXPECT_EQ(Notes(), (std::vector<Note>{Upload(UPLOAD_STARTED), Upload(UPLOAD_FAILED)}));
    EXPECT_EQ(m_length.load(), -1);
}

TEST_F(WorkerTest, StopDuringTheUploadEndsSilentlyWithTheStateIdle)
{
    WriteImage(ValidImage(3000));
    onNote = [this](const Note& n) {
        if (n == Upload(UPLOAD_PROGRESS, 1024)) {
            m_stop = STOP_REQUESTED;
        }
    };
    Run();
    EXPECT_EQ(Progress(), (std::vector<WPARAM>{512, 1024}));
    EXPECT_EQ(Steps(), (std::vector<Note>{Upload(UPLOAD_STARTED)}));
    EXPECT_EQ(m_state.load(), WORKER_IDLE);
    EXPECT_EQ(device.LoaderCommandsSeen(), (std::vector<DWORD>{OP_UPLOAD, OP_UPLOAD}));
}

TEST_F(WorkerTest, StopAfterAMatchingSumEndsBeforeAnyFlashCommand)
{
    WriteImage(ValidImage(1000));
    onNote = [this](const Note& n) {
        if (n == Upload(UPLOAD_PROGRESS, 999)) {
            m_stop = STOP_REQUESTED;  // seen only after the sum
        }
    };
    Run();
    EXPECT_EQ(Steps(), (std::vector<Note>{Upload(UPLOAD_STARTED)}));
    EXPECT_EQ(device.LoaderCommandsSeen(), (std::vector<DWORD>{OP_UPLOAD, OP_UPLOAD, OP_SUM}));
}

TEST_F(WorkerTest, StopDuringADeleteEndsAtItsNextPoll)
{
    WriteImage(ValidImage(1000));
    onNote = [this](const Note& n) {
        if (n == RomInit(PHASE_STARTED)) {
            device.SetPollsUntilDone(30);  // a delete that takes half a minute
        }
    };
    device.OnLoaderPoll([this](unsigned poll) {
        if (device.LoaderCommandsSeen().back() == OP_DELETE && poll == 3) {
            m_stop = STOP_REQUESTED;
        }
    });
    unsigned long long before = clock.TotalSlept();
    Run();
    EXPECT_EQ(Steps(), (std::vector<Note>{Upload(UPLOAD_STARTED), RomInit(PHASE_STARTED)}));
    EXPECT_EQ(device.LoaderCommandsSeen().back(), OP_DELETE);
    EXPECT_LT(clock.TotalSlept() - before, 5000u) << "about one poll pause, not the time-out";
}

TEST_F(WorkerTest, DeleteThatFailsTwiceThenSucceedsPausesBeforeEachRetry)
{
    WriteImage(ValidImage(1000));
    device.FailCommand(OP_DELETE, 9, 2);
    // The device's commands end at their first poll, which each delete attempt makes once.
    std::vector<std::size_t> sleptBeforeEachDelete;
    device.OnLoaderPoll([&](unsigned) {
        if (device.LoaderCommandsSeen().back() == OP_DELETE) {
            sleptBeforeEachDelete.push_back(clock.Sleeps().size());
        }
    });
    Run();
    EXPECT_EQ(Steps(), (std::vector<Note>{Upload(UPLOAD_STARTED), RomInit(PHASE_STARTED),
                                          RomInit(PHASE_DONE), RomUpdate(PHASE_STARTED),
                                          RomUpdate(PHASE_DONE)}));
    auto commands = device.LoaderCommandsSeen();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), OP_DELETE), 3);
    EXPECT_EQ(clock.Sleeps(), (std::vector<DWORD>{500, 500})) << "the pauses, and no other wait";
    EXPECT_EQ(sleptBeforeEachDelete, (std::vector<std::size_t>{0, 1, 2}))
        << "one pause before the second attempt and one before the third";
}

// OK after five failed creates goes straight to the create: the delete phase is done, and the
// device no longer holds the image it would delete.
TEST_F(WorkerTest, FiveFailedCreatesThenOkRunsOnlyTheCreateAgain)
{
    WriteImage(ValidImage(1000));
    device.FailCommand(OP_CREATE, 9, FLASH_ATTEMPTS);
    onNote = [this](const Note& n) {
        if (n == RomUpdate(PHASE_FAILED)) {
            EXPECT_EQ(m_proceed.load(), 0) << "cleared before the failure is posted";
        }
    };
    const Prompted prompted = RunAnsweringOnceWaiting(Answer::Proceed);
    ASSERT_EQ(prompted.commandsAtEachLook.size(), 1u) << "the worker waits at the prompt";
    EXPECT_EQ(prompted.commandsAtEachLook[0],
              (std::vector<DWORD>{OP_UPLOAD, OP_UPLOAD, OP_SUM, OP_DELETE, OP_CREATE, OP_CREATE,
                                  OP_CREATE, OP_CREATE, OP_CREATE}))
        << "nothing more was sent while the prompt was open";
    EXPECT_EQ(Steps(), (std::vector<Note>{Upload(UPLOAD_STARTED), RomInit(PHASE_STARTED),
                                          RomInit(PHASE_DONE), RomUpdate(PHASE_STARTED),
                                          RomUpdate(PHASE_FAILED), RomUpdate(PHASE_STARTED),
                                          RomUpdate(PHASE_DONE)}));
    auto commands = device.LoaderCommandsSeen();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), OP_CREATE), 6);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), OP_DELETE), 1);
    EXPECT_EQ(device.DeletedImages(), std::vector<std::string>{"dice"});
    ASSERT_EQ(device.Images().size(), 1u);
    EXPECT_TRUE(DescriptorNamesFlashImage(device.Images()[0]));
    EXPECT_EQ(device.Images()[0].Major(), 2) << "the new image, version 2.07";
    EXPECT_EQ(device.Images()[0].Minor(), 7);
    EXPECT_EQ(prompted.sleeps, (std::vector<DWORD>{500, 500, 500, 500, PROCEED_POLL_MS}))
        << "a pause before each create retry, then one look that finds the answer";
}

// A delete attempt that fails is followed by a look at the descriptors; "dice" gone means the
// delete is done, whatever the attempt reported. A look cut short proves nothing.
TEST_F(WorkerTest, AFailedDeleteIsDoneWhenALookFindsTheImageGone)
{
    struct Case {
        const char* name;
        std::function<void(FakeDevice&)> prepare;
        std::vector<DWORD> flashCommands;  // after the upload and the sum
        std::vector<DWORD> slept;
    } cases[] = {
        {"deleted, but its status read fails",
         [](FakeDevice& d) { d.FailReads(fake::Csr(LOADER_REG_STATUS), ERROR_SEM_TIMEOUT, 3, 1); },
         {OP_DELETE, OP_READ_DESCRIPTOR, OP_CREATE},
         {}},
        {"refused, as the image is gone already",
         [](FakeDevice& d) { d.SetImages({}); },
         {OP_DELETE, OP_READ_DESCRIPTOR, OP_CREATE},
         {}},
        {"failed with the image still there: tried again",
         [](FakeDevice& d) { d.FailCommand(OP_DELETE, 9, 1); },
         {OP_DELETE, OP_READ_DESCRIPTOR, OP_DELETE, OP_CREATE},
         {FLASH_RETRY_PAUSE_MS}},
        {"refused, and the look cut short by a bus error: tried again",
         [](FakeDevice& d) {
             d.SetImages({});
             d.FailWrites(fake::Csr(LOADER_REG_PARAMS), ERROR_GEN_FAILURE, 4, 1);
         },
         {OP_DELETE, OP_DELETE, OP_READ_DESCRIPTOR, OP_CREATE},
         {FLASH_RETRY_PAUSE_MS}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice fresh(2);
        bus.Attach(fresh);
        g_CurrentNode.NodeID = fresh.Number();
        platform::testing::ManualClock caseClock;
        platform::testing::SetClockHooks(&caseClock);
        c.prepare(fresh);
        WriteImage(ValidImage(1000));
        m_proceed = 1;
        m_cancelled = 0;
        onNote = [this](const Note& n) {
            if (n.code == PHASE_FAILED && n.message != WM_FU_UPLOAD) {
                m_cancelled = 1;  // a failed phase is not what this test expects: Cancel
            }
        };
        const std::size_t before = Notes().size();
        Run();
        platform::testing::SetClockHooks(&clock);
        std::vector<Note> all = Notes();
        std::vector<Note> notes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        EXPECT_EQ(std::vector<Note>(notes.end() - 4, notes.end()), kFlashedWithDelete);
        std::vector<DWORD> commands = fresh.LoaderCommandsSeen();
        EXPECT_EQ(std::vector<DWORD>(commands.begin() + 3, commands.end()), c.flashCommands);
        EXPECT_EQ(caseClock.Sleeps(), c.slept);
        ASSERT_EQ(fresh.Images().size(), 1u) << "only the new image";
        EXPECT_EQ(fresh.Images()[0].Major(), 2);
        bus.Detach(fresh);
    }
}

TEST_F(WorkerTest, CancelAtThePromptEndsTheWaitWithNoFurtherCommand)
{
    WriteImage(ValidImage(1000));
    // One phase's attempts fail: a worker that went on without waiting would then flash.
    device.FailCommand(OP_DELETE, 9, FLASH_ATTEMPTS);
    const Prompted prompted = RunAnsweringOnceWaiting(Answer::Cancel);
    EXPECT_EQ(Steps().back(), RomInit(PHASE_FAILED));
    ASSERT_EQ(prompted.commandsAtEachLook.size(), 1u) << "the worker waits at the prompt";
    EXPECT_EQ(prompted.commandsAtEachLook[0],
              (std::vector<DWORD>{OP_UPLOAD, OP_UPLOAD, OP_SUM, OP_DELETE, OP_READ_DESCRIPTOR,
                                  OP_DELETE, OP_READ_DESCRIPTOR, OP_DELETE, OP_READ_DESCRIPTOR,
                                  OP_DELETE, OP_READ_DESCRIPTOR, OP_DELETE, OP_READ_DESCRIPTOR}))
        << "each failed delete is followed by a look at the descriptors";
    auto commands = device.LoaderCommandsSeen();
    EXPECT_EQ(commands, prompted.commandsAtEachLook[0]) << "no command after the answer";
}

// After a failed phase the worker looks at the window's answer every 100 ms, and does nothing
// else until there is one.
TEST_F(WorkerTest, WaitForTheAnswerLooksEvery100Ms)
{
    struct Case {
        const char* name;
        Answer answer;
        unsigned answeredAtLook;
        std::vector<DWORD> creates;  // create commands after the failure
    } cases[] = {
        {"OK at the third look", Answer::Proceed, 3, {OP_CREATE}},
        {"Cancel at the second look", Answer::Cancel, 2, {}},
        {"close at the first look", Answer::Stop, 1, {}},
    };
    m_imageDesc = FakeDevice::Descriptor("boot", 1, 0);  // no delete phase
    device.SetImages({});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedClock watched;
        platform::testing::SetClockHooks(&watched);
        WriteImage(ValidImage(1000));
        device.FailCommand(OP_CREATE, 9, 5);
        m_proceed = 1;
        m_cancelled = 0;
        m_stop = 0;
        std::size_t sleptAtFailure = 0;
        std::size_t commandsAtFailure = 0;
        onNote = [&](const Note& n) {
            if (n == RomUpdate(PHASE_FAILED)) {
                sleptAtFailure = watched.Sleeps().size();
                commandsAtFailure = device.LoaderCommandsSeen().size();
            }
        };
        unsigned looks = 0;
        watched.onSleep = [&](DWORD ms) {
            if (ms == PROCEED_POLL_MS && ++looks == c.answeredAtLook) {
                Give(c.answer);
            }
        };
        Run();
        platform::testing::SetClockHooks(&clock);
        const std::vector<DWORD> slept = watched.Sleeps();
        EXPECT_EQ(sleptAtFailure, 4u) << "the four pauses between the five creates";
        EXPECT_EQ(std::vector<DWORD>(slept.begin() + static_cast<std::ptrdiff_t>(sleptAtFailure),
                                     slept.end()),
                  std::vector<DWORD>(c.answeredAtLook, PROCEED_POLL_MS));
        const auto commands = device.LoaderCommandsSeen();
        const auto afterFailure = commands.begin() + static_cast<std::ptrdiff_t>(commandsAtFailure);
        EXPECT_EQ(std::vector<DWORD>(afterFailure, commands.end()), c.creates);
        device.ClearOps();
    }
}

// A stop request is looked at after each delete attempt, but only after all the create
// attempts: creates that fail before their polls (a busy loader here) all run, 500 ms apart.
TEST_F(WorkerTest, StopIsLookedAtAfterEachDeleteButOnlyAfterTheLastCreate)
{
    struct Case {
        const char* name;
        bool withDice;
        Note phaseStarted;
        std::size_t blockBytes;  // the phase's parameter block: "dice", or the create's 7 quadlets
        std::size_t attempts;
    } cases[] = {
        {"delete", true, RomInit(PHASE_STARTED), 8, 1},
        {"create", false, RomUpdate(PHASE_STARTED), 28, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ManualClock fresh;
        platform::testing::SetClockHooks(&fresh);
        m_imageDesc = c.withDice ? FakeDevice::Descriptor("dice", 1, 5)
                                 : FakeDevice::Descriptor("boot", 1, 0);
        WriteImage(ValidImage(1000));
        device.SetQuadlet(fake::Csr(LOADER_REG_COMMAND), 0);  // idle, whatever the row before left
        device.ClearOps();
        m_stop = 0;
        std::size_t notesBefore = Notes().size();
        onNote = [&](const Note& n) {
            if (n == c.phaseStarted) {
                device.SetBusy();  // every attempt finds the loader busy
                m_stop = STOP_REQUESTED;
            }
        };
        Run();
        platform::testing::SetClockHooks(&clock);
        std::vector<Note> all = Notes();
        EXPECT_EQ(all.back(), c.phaseStarted) << "it ends silently";
        EXPECT_EQ(all.size() - notesBefore, 1u + 2u + 1u) << "started, two blocks, the phase";
        std::size_t blocks = 0;
        for (const fake::BusOp& op : device.Ops()) {
            blocks += op.kind == fake::BusOp::Write && op.address == fake::Csr(LOADER_REG_PARAMS) &&
                      op.length == c.blockBytes;
        }
        EXPECT_EQ(blocks, c.attempts);
        EXPECT_EQ(fresh.Sleeps(), std::vector<DWORD>(c.attempts - 1, FLASH_RETRY_PAUSE_MS));
    }
}

// Whichever allocation fails on the worker's way (the worker's, the platform's, or one of the
// fake device's, which fails its request), the worker ends with a notification, never with an
// exception: the n-th allocation fails, for every n of a whole update.
TEST_F(WorkerTest, AnAllocationThatFailsAnywhereEndsInANotification)
{
    const std::vector<BYTE> image = ValidImage(300);
    onNote = [this](const Note& n) {
        if (n.code == PHASE_FAILED && n.message != WM_FU_UPLOAD) {
            m_cancelled = 1;  // the user gives up at the prompt
        }
    };
    auto runOnce = [&](unsigned long failAt) {
        device.SetImages({m_imageDesc});
        device.FinishNow();
        WriteImage(image);
        m_proceed = 1;
        m_cancelled = 0;
        ReserveNotes();
        const std::size_t before = Notes().size();
        t_allocations = 0;
        t_allocationsUntilFailure = failAt;
        Run();
        t_allocationsUntilFailure = 0;
        std::vector<Note> all = Notes();
        return std::vector<Note>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    };
    ASSERT_EQ(runOnce(0).back(), RomUpdate(PHASE_DONE));
    const unsigned long allocations = t_allocations;
    ASSERT_GT(allocations, 0u);
    const std::vector<Note> endings = {Upload(UPLOAD_FAILED),    Upload(UPLOAD_COMM_ERROR),
                                       Upload(UPLOAD_SUM_ERROR), RomInit(PHASE_FAILED),
                                       RomUpdate(PHASE_FAILED),  RomUpdate(PHASE_DONE)};
    for (unsigned long n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(allocations));
        const std::vector<Note> notes = runOnce(n);
        ASSERT_FALSE(notes.empty());
        EXPECT_NE(std::find(endings.begin(), endings.end(), notes.back()), endings.end())
            << "ended with " << notes.back();
    }
}

TEST_F(WorkerTest, StopWhileWaitingAtThePromptEndsTheWorker)
{
    WriteImage(ValidImage(1000));
    // One phase's attempts fail: a worker that went on without waiting would then flash.
    device.FailCommand(OP_CREATE, 9, FLASH_ATTEMPTS);
    const Prompted prompted = RunAnsweringOnceWaiting(Answer::Stop);  // the window closes
    EXPECT_EQ(Steps().back(), RomUpdate(PHASE_FAILED));
    ASSERT_EQ(prompted.commandsAtEachLook.size(), 1u) << "the worker waits at the prompt";
    EXPECT_EQ(prompted.commandsAtEachLook[0],
              (std::vector<DWORD>{OP_UPLOAD, OP_UPLOAD, OP_SUM, OP_DELETE, OP_CREATE, OP_CREATE,
                                  OP_CREATE, OP_CREATE, OP_CREATE}));
    EXPECT_EQ(device.LoaderCommandsSeen(), prompted.commandsAtEachLook[0])
        << "no command after the window closed";
}

}  // namespace

// Every allocation of the program passes through here; the armed size fails once, as a
// system out of memory would fail it.
void* operator new(std::size_t size)
{
    std::size_t armed = size;
    if (size != 0 && g_failAllocationOf.compare_exchange_strong(armed, 0)) {
        throw std::bad_alloc();
    }
    ++t_allocations;
    if (t_allocationsUntilFailure != 0 && --t_allocationsUntilFailure == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// GCC takes the free below for one of memory from a new-expression; the operator new above is
// the one that gave it, with malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
