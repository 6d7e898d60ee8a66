// The program's entry: --help and --version answered without a display, any other argument
// refused, then the shipped device backends, and the framework runs the application object.
// The updater reads no command line of its own: a stray argument would otherwise open the window
// as if it had been understood.
#include <cstdio>
#include <cstring>

#include "fu_version.h"
#include "platform/shipped/shipped_backends.h"
#include "platform/ui/afxwin.h"

namespace {

constexpr int EXIT_BAD_ARGUMENTS = 2;
constexpr char USAGE[] = "ieee1394-fw-updater [--help | --version]";
constexpr char HELP[] =
    "\n"
    "Opens the window that replaces the flash firmware of a device on an IEEE 1394 (FireWire)\n"
    "bus with the image file IEEE1394_Firmware.bin of the folder it is started in.\n"
    "It takes no other argument; see ieee1394-fw-updater(1) for the environment it reads.\n"
    "\n"
    "Options:\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

bool Is(const char* argument, const char* option) { return std::strcmp(argument, option) == 0; }

// The exit status when the arguments are answered here, or -1 when the window is to open.
int AnswerArguments(int argc, char** argv)
{
    if (argc <= 1) {
        return -1;
    }
    const bool known = Is(argv[1], "--help") || Is(argv[1], "--version");
    if (argc == 2 && Is(argv[1], "--help")) {
        std::printf("Usage: %s\n%s", USAGE, HELP);
        return 0;
    }
    if (argc == 2 && Is(argv[1], "--version")) {
        std::printf("ieee1394-fw-updater %s\n", FU_VERSION);
        return 0;
    }
    // An option understood and more after it: the first of the rest is the one not understood.
    std::fprintf(stderr, "ieee1394-fw-updater: unexpected argument \"%s\"; usage: %s\n",
                 known ? argv[2] : argv[1], USAGE);
    return EXIT_BAD_ARGUMENTS;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const int answered = AnswerArguments(argc, argv); answered >= 0) {
        return answered;
    }
    platform::RegisterShippedDeviceBackends();
    return AfxWinMain();
}
