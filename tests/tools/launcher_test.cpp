// The launcher's dialogs offscreen, in a home of each test's own: where the file dialog opens,
// which choice gives which folder to start the updater in, and that Cancel gives none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/updater_launcher.h"

namespace fs = std::filesystem;

// Readable failure messages; found by argument-dependent lookup, so beside QString.
void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace {

constexpr int kPollMs = 10;
// Bounds of the user's part: for each expected dialog to show and be acted on, and for the
// launcher to return once the dialogs still open have been rejected.
constexpr int kDialogBoundMs = 10000;
constexpr int kClosingBoundMs = 10000;

void EnsureApplication()
{
    if (QApplication::instance() != nullptr) {
        return;
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static char programName[] = "launcher-test";
    static char* arguments[] = {programName, nullptr};
    static int count = 1;
    new QApplication(count, arguments);
}

QString Text(const fs::path& path) { return QString::fromStdString(path.string()); }

// One dialog the user expects, and what they do in it; the action must end the dialog.
struct DialogStep {
    const QMetaObject* type;
    std::function<void(QDialog&)> act;
};

template <typename T>
DialogStep When(std::function<void(T&)> act)
{
    return {&T::staticMetaObject, [act](QDialog& dialog) { act(static_cast<T&>(dialog)); }};
}

// Plays the user's part while the launcher runs: each expected dialog in turn, acted on only
// once it is the visible, active modal window, so that Qt has finished showing it and moving
// the keyboard focus into it. Every wait is bounded: when a dialog does not show in time, an
// unexpected one shows, or an action leaves its dialog open, the test fails and every modal
// dialog is rejected until the launcher returns, so that a fault fails the test instead of
// leaving a dialog open forever.
class UserScript {
public:
    explicit UserScript(std::vector<DialogStep> steps) : m_steps(std::move(steps))
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
        m_timer.start(kPollMs);
        m_waiting.start();
    }

    ~UserScript()
    {
        if (!m_closing && m_next < m_steps.size()) {
            ADD_FAILURE() << "the launcher returned before its " << Expected() << " showed";
        }
    }

    UserScript(const UserScript&) = delete;
    UserScript& operator=(const UserScript&) = delete;

private:
    std::string Expected() const
    {
        return std::string(m_steps[m_next].type->className()) + " (dialog " +
               std::to_string(m_next + 1) + " of " + std::to_string(m_steps.size()) + ")";
    }

    void Tick()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (m_closing) {
            RejectOrAbort(modal);
            return;
        }
        if (m_next == m_steps.size()) {
            if (modal != nullptr) {
                GiveUp(std::string("a ") + modal->metaObject()->className() +
                       " showed that the test did not expect");
            }
            return;
        }
        QPointer<QDialog> dialog = qobject_cast<QDialog*>(modal);
        if (dialog == nullptr || m_steps[m_next].type->cast(dialog) == nullptr ||
            !dialog->isVisible() || !dialog->isActiveWindow()) {
            if (m_waiting.elapsed() > kDialogBoundMs) {
                GiveUp("no active " + Expected() + " showed within " +
                       std::to_string(kDialogBoundMs) + " ms");
            }
            return;
        }
        m_steps[m_next].act(*dialog);
        if (dialog != nullptr && dialog->isVisible()) {
            GiveUp(Expected() + " stayed open after the test acted on it");
            return;
        }
        ++m_next;
        m_waiting.restart();
    }

    void GiveUp(const std::string& why)
    {
        ADD_FAILURE() << why << "; rejecting every dialog so that the launcher returns";
        m_closing = true;
        m_waiting.restart();
        RejectOrAbort(QApplication::activeModalWidget());
    }

    // A launcher that opens dialog after rejected dialog would still hang the test: past the
    // bound the run ends here.
    void RejectOrAbort(QWidget* modal)
    {
        if (m_waiting.elapsed() > kClosingBoundMs) {
            ADD_FAILURE() << "the launcher still showed dialogs " << kClosingBoundMs
                          << " ms after the test began rejecting them";
            std::abort();
        }
        if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        } else if (modal != nullptr) {
            modal->close();
        }
    }

    std::vector<DialogStep> m_steps;
    std::size_t m_next = 0;
    bool m_closing = false;
    QElapsedTimer m_waiting;  // since the current step began, or since the rejecting began
    QTimer m_timer;
};

// Types the file's whole path into the file name field and accepts, as a user does.
// QFileDialog::selectFile leaves that field alone while it has the keyboard focus, which it
// takes when the dialog becomes active: the choice then did not take, and the dialog stayed
// open.
void Choose(QFileDialog& dialog, const fs::path& file)
{
    auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr) << "the file dialog has no file name field";
    name->setText(Text(file));
    ASSERT_EQ(dialog.selectedFiles(), QStringList{Text(file)});
    static_cast<QDialog&>(dialog).accept();  // QFileDialog's own accept() is protected
}

// $HOME is a fresh folder with an empty $XDG_CONFIG_HOME, so that the machine's user-dirs.dirs
// cannot move Downloads elsewhere; a test may write its own.
class LauncherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApplication(); }

    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "launcher-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_home = m_root / "home";
        fs::create_directories(m_home / ".config");
        Remember("HOME");
        Remember("XDG_CONFIG_HOME");
        setenv("HOME", m_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_home / ".config").c_str(), 1);
    }

    void TearDown() override
    {
        for (const auto& [name, value] : m_savedEnvironment) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        fs::remove_all(m_root);
    }

    fs::path MakeFile(const fs::path& relative)
    {
        const fs::path path = m_home / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "image";
        return path;
    }

    fs::path m_root;
    fs::path m_home;

private:
    void Remember(const std::string& name)
    {
        const char* value = getenv(name.c_str());
        m_savedEnvironment.emplace_back(name,
                                        value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> m_savedEnvironment;
};

TEST_F(LauncherTest, DialogOpensInDownloadsWhenItExistsElseHomeAndCancelGivesNoFolder)
{
    // Downloads is $HOME/Downloads, or where user-dirs.dirs puts it; here outside home, in a
    // folder that exists, so that a missing Downloads would not lead the dialog there either.
    const fs::path elsewhere = m_root / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::optional<fs::path> userDirsDownloads;
        std::optional<fs::path> existingDownloads;
        fs::path expected;
    };
    const Case cases[] = {
        {"default Downloads", std::nullopt, m_home / "Downloads", m_home / "Downloads"},
        {"no Downloads", std::nullopt, std::nullopt, m_home},
        {"Downloads moved", elsewhere / "Dl", elsewhere / "Dl", elsewhere / "Dl"},
        {"Downloads moved but missing", elsewhere / "Dl", std::nullopt, m_home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home / "Downloads");
        fs::remove_all(elsewhere / "Dl");
        fs::remove(m_home / ".config" / "user-dirs.dirs");
        if (c.userDirsDownloads) {
            std::ofstream(m_home / ".config" / "user-dirs.dirs")
                << "XDG_DOWNLOAD_DIR=\"" << c.userDirsDownloads->string() << "\"\n";
        }
        if (c.existingDownloads) {
            fs::create_directories(*c.existingDownloads);
        }
        QString openedIn;
        QStringList filters;
        UserScript user({When<QFileDialog>([&](QFileDialog& dialog) {
            openedIn = dialog.directory().absolutePath();
            filters = dialog.nameFilters();
            dialog.reject();
        })});

        EXPECT_EQ(launcher::AskForImageFolder(), std::nullopt);
        EXPECT_EQ(openedIn, Text(c.expected));
        EXPECT_EQ(filters, (QStringList{"Firmware images (*.bin)", "All files (*)"}));
    }
}

TEST_F(LauncherTest, ChoosingTheImageGivesItsFolder)
{
    const fs::path image = MakeFile("Downloads/device update/IEEE1394_Firmware.bin");
    UserScript user({When<QFileDialog>([&](QFileDialog& dialog) { Choose(dialog, image); })});

    EXPECT_EQ(launcher::AskForImageFolder(), Text(image.parent_path()));
}

TEST_F(LauncherTest, AFileOfAnotherNameIsExplainedAndTheDialogAsksAgainFromItsFolder)
{
    const fs::path other = MakeFile("Downloads/firmware-1.05.bin");
    const fs::path image = MakeFile("Downloads/unpacked/IEEE1394_Firmware.bin");
    QString explanation;
    QString askedAgainIn;
    UserScript user({
        When<QFileDialog>([&](QFileDialog& first) { Choose(first, other); }),
        When<QMessageBox>([&](QMessageBox& box) {
            explanation = box.text();
            box.accept();
        }),
        When<QFileDialog>([&](QFileDialog& second) {
            askedAgainIn = second.directory().absolutePath();
            Choose(second, image);
        }),
    });

    EXPECT_EQ(launcher::AskForImageFolder(), Text(image.parent_path()));
    EXPECT_TRUE(explanation.contains("IEEE1394_Firmware.bin")) << explanation.toStdString();
    EXPECT_TRUE(explanation.contains("firmware-1.05.bin")) << explanation.toStdString();
    EXPECT_EQ(askedAgainIn, Text(other.parent_path()));
}

// The dialog shows every .bin file, so that an image of another name can be picked by its bare
// name, as the user sees it in the list; choosing it explains the name at once.
TEST_F(LauncherTest, AnImageOfAnotherNameChosenByItsBareNameIsExplained)
{
    const fs::path other = MakeFile("Downloads/firmware-1.07.bin");
    bool openEnabled = false;
    QString explanation;
    UserScript user({
        When<QFileDialog>([&](QFileDialog& dialog) {
            auto* name = dialog.findChild<QLineEdit*>("fileNameEdit");
            auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
            ASSERT_NE(name, nullptr);
            ASSERT_NE(buttons, nullptr);
            name->setText(Text(other.filename()));
            QPushButton* open = buttons->button(QDialogButtonBox::Open);
            openEnabled = open != nullptr && open->isEnabled();
            if (openEnabled) {
                open->click();
            } else {
                dialog.reject();
            }
        }),
        When<QMessageBox>([&](QMessageBox& box) {
            explanation = box.text();
            box.accept();
        }),
        When<QFileDialog>([&](QFileDialog& again) { again.reject(); }),
    });

    EXPECT_EQ(launcher::AskForImageFolder(), std::nullopt);
    EXPECT_TRUE(openEnabled) << "Open stays disabled for the bare name of a file shown";
    EXPECT_TRUE(explanation.contains("firmware-1.07.bin")) << explanation.toStdString();
}

}  // namespace
