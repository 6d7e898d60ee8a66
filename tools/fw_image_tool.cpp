// ieee1394-fw-image: writes valid firmware image files and checks existing ones exactly as the
// updater does.
//   ieee1394-fw-image make OUTPUT --version 1.05 [--size 200000] [--marker-offset 256] [--seed 1]
//   ieee1394-fw-image check FILE
//   ieee1394-fw-image --version
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fu_version.h"
#include "image/image_file.h"
#include "image/image_writer.h"

namespace {

// Make builds a whole image in memory from a size, a marker offset, a version and a seed, and only
// then writes it; Check prints the verdict on a file that exists. main parses the command line
// into MakeOptions or a path and hands it to one of the two, whose return value is the exit
// status: 0 for success, 1 for an image that could not be made or written or a file that does not
// pass, 2 for a version or size that cannot form an image.
constexpr std::size_t kDefaultSize = 200000;

struct MakeOptions {
    std::string output;
    std::string version;
    std::size_t size = kDefaultSize;
    std::size_t markerOffset = IMAGE_DEFAULT_MARKER_OFFSET;
    unsigned seed = IMAGE_DEFAULT_SEED;
};

// Each number gets at most four digits, so a space follows it inside the header.
constexpr unsigned kMaxVersionNumber = IMAGE_VERSION_NUMBER_MAX;

// The %c is there to catch leftovers: sscanf returns 2 only when nothing follows the minor number.
// "1.05" gives 1 and 5, while "1.05b" returns 3 and "1" returns 1, and both are refused. A minus
// sign gets through %u, but "-1" wraps to a huge number that the range test refuses.
std::optional<ImageVersion> ParseVersion(const std::string& text)
{
    unsigned major = 0;
    unsigned minor = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &tail) != 2 ||
        major > kMaxVersionNumber || minor > kMaxVersionNumber) {
        return std::nullopt;
    }
    return ImageVersion{static_cast<int>(major), static_cast<int>(minor)};
}

int Make(const MakeOptions& options)
{
    auto version = ParseVersion(options.version);
    if (!version) {
        std::fprintf(stderr,
                     "ieee1394-fw-image: --version %s: expected MAJOR.MINOR with numbers up to "
                     "%u, e.g. 1.05\n",
                     options.version.c_str(), kMaxVersionNumber);
        return 2;
    }
    // The payload from the seed, the header with the tool's label, the last byte for the sum.
    const ImageLayout layout{options.size, options.markerOffset, *version, IMAGE_LABEL};
    std::vector<BYTE> image;
    const ImageWrite made = MakeImage(layout, SeededImageFiller(options.seed), image);
    // A size that cannot hold the layout is the caller's mistake and exits with 2, as a bad
    // version does; other failures exit with 1.
    if (made == ImageWrite::SizeTooSmall || made == ImageWrite::SizeTooLarge) {
        std::fprintf(stderr,
                     "ieee1394-fw-image: --size %zu: must lie between %zu (marker offset + 68) "
                     "and %u\n",
                     options.size, ImageMinimumSize(options.markerOffset), IMAGE_MAX_FILE_SIZE);
        return 2;
    }
    if (made != ImageWrite::Ok) {
        std::fprintf(stderr, "ieee1394-fw-image: %s: %s\n", options.output.c_str(),
                     DescribeImageWrite(made));
        return 1;
    }
    // Reached only with a complete image, so refused options never touch the output file.
    if (WriteImageFile(options.output, image) != ImageWrite::Ok) {
        std::fprintf(stderr, "ieee1394-fw-image: cannot write %s\n", options.output.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes, version %s\n", options.output.c_str(), image.size(),
                FormatVersion(version->major, version->minor).c_str());
    return 0;
}

int Check(const std::string& path)
{
    std::vector<BYTE> data;
    BYTE header[IMAGE_HEADER_SIZE] = {};
    const ImageFileVerdict verdict = CheckImageFile(path.c_str(), data, header);
    // A file with a bad byte sum still shows its version before the reason for refusing it. With
    // other verdicts the header is not read as a version, since it may still hold the zeros it
    // starts with.
    if (verdict.check == ImageCheck::BadByteSum || verdict.check == ImageCheck::Ok) {
        ImageVersion version = ReadImageVersion(header);
        std::printf("%s: version %s\n", path.c_str(),
                    FormatVersion(version.major, version.minor).c_str());
    }
    if (verdict.check != ImageCheck::Ok) {
        // The updater says the same of the file on standard error.
        std::printf("%s\n", DescribeImageFile(path, verdict).c_str());
        return 1;
    }
    // The last byte of the file is its sum and is not uploaded, so a file of 200000 bytes shows
    // 199999 uploaded.
    std::printf("%s: valid, %zu bytes, %zu uploaded\n", path.c_str(), data.size(), data.size() - 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Writes and checks firmware image files for the IEEE 1394 firmware updater."};
    // Exactly one command must be given, which is why main can take "not make" to mean check.
    app.require_subcommand(1);
    // Before the command; after "make", --version is the image's version.
    app.set_version_flag("--version", "ieee1394-fw-image " FU_VERSION);

    MakeOptions make;
    auto* makeCommand = app.add_subcommand("make", "Write a valid image file");
    makeCommand->add_option("output", make.output, "File to write")->required();
    makeCommand->add_option("--version", make.version, "Firmware version MAJOR.MINOR, e.g. 1.05")
        ->required();
    makeCommand->add_option("--size", make.size, "File size in bytes (default 200000)");
    makeCommand->add_option("--marker-offset", make.markerOffset,
                            "Where the marker starts (default 256)");
    makeCommand->add_option("--seed", make.seed, "Seed of the payload's pseudo-random bytes");

    std::string checkPath;
    auto* checkCommand = app.add_subcommand("check", "Check a file as the updater does");
    checkCommand->add_option("file", checkPath, "Image file")->required();

    // On a parse error, and also for --help and --version, this macro returns from main with
    // CLI11's own exit code.
    CLI11_PARSE(app, argc, argv);
    if (*makeCommand) {
        return Make(make);
    }
    return Check(checkPath);
}
