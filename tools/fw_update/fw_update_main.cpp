// The command-line updater's entry: the shipped device backends and recorder, as the window's
// entry registers them, and the terminal behind the standard streams.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "platform/shipped/shipped_backends.h"
#include "platform/win32/console.h"
#include "tools/fw_update/fw_update_cli.h"

namespace {

class StandardConsole : public fwupdate::Console {
public:
    StandardConsole() : m_terminal(_isatty(STDOUT_FILENO_NUMBER) != 0) {}

    void Out(std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void Err(std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    bool ReadLine(std::string& line) override
    {
        return static_cast<bool>(std::getline(std::cin, line));
    }
    bool OutIsTerminal() const override { return m_terminal; }

private:
    bool m_terminal;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    platform::RegisterShippedDeviceBackends();
    StandardConsole console;
    return fwupdate::Run(args, console);
}
