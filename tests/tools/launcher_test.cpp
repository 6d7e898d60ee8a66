// The launcher's dialogs offscreen, in a home of each test's own: where the file dialog opens,
// which choice gives which folder to start the updater in, and that Cancel gives none.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>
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
constexpr int kPollsBeforeGivingUp = 1000;  // 10 s for a dialog to show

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

// Runs `act` on the next modal dialog of type T once it shows. The dialog's own event loop
// fires the timer; a dialog that never shows fails the test instead of hanging it.
template <typename T>
void WhenShown(std::function<void(T&)> act, int pollsLeft = kPollsBeforeGivingUp)
{
    QTimer::singleShot(kPollMs, [act, pollsLeft] {
        if (auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget())) {
            act(*dialog);
        } else if (pollsLeft > 0) {
            WhenShown<T>(act, pollsLeft - 1);
        } else {
            ADD_FAILURE() << "no " << T::staticMetaObject.className() << " showed";
        }
    });
}

void Choose(QFileDialog& dialog, const fs::path& file)
{
    dialog.selectFile(QString::fromStdString(file.string()));
    static_cast<QDialog&>(dialog).accept();  // QFileDialog's own accept() is protected
}

QString Text(const fs::path& path) { return QString::fromStdString(path.string()); }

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
        WhenShown<QFileDialog>([&](QFileDialog& dialog) {
            openedIn = dialog.directory().absolutePath();
            filters = dialog.nameFilters();
            dialog.reject();
        });

        EXPECT_EQ(launcher::AskForImageFolder(), std::nullopt);
        EXPECT_EQ(openedIn, Text(c.expected));
        EXPECT_EQ(filters, QStringList{"Firmware image (IEEE1394_Firmware.bin)"});
    }
}

TEST_F(LauncherTest, ChoosingTheImageGivesItsFolder)
{
    const fs::path image = MakeFile("Downloads/device update/IEEE1394_Firmware.bin");
    WhenShown<QFileDialog>([&](QFileDialog& dialog) { Choose(dialog, image); });

    EXPECT_EQ(launcher::AskForImageFolder(), Text(image.parent_path()));
}

TEST_F(LauncherTest, AFileOfAnotherNameIsExplainedAndTheDialogAsksAgainFromItsFolder)
{
    const fs::path other = MakeFile("Downloads/firmware-1.05.bin");
    const fs::path image = MakeFile("Downloads/unpacked/IEEE1394_Firmware.bin");
    QString explanation;
    QString askedAgainIn;
    WhenShown<QFileDialog>([&](QFileDialog& first) {
        Choose(first, other);
        WhenShown<QMessageBox>([&](QMessageBox& box) {
            explanation = box.text();
            box.accept();
            WhenShown<QFileDialog>([&](QFileDialog& second) {
                askedAgainIn = second.directory().absolutePath();
                Choose(second, image);
            });
        });
    });

    EXPECT_EQ(launcher::AskForImageFolder(), Text(image.parent_path()));
    EXPECT_TRUE(explanation.contains("IEEE1394_Firmware.bin")) << explanation.toStdString();
    EXPECT_TRUE(explanation.contains("firmware-1.05.bin")) << explanation.toStdString();
    EXPECT_EQ(askedAgainIn, Text(other.parent_path()));
}

}  // namespace
