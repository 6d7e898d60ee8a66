// Runs a fuzz target over its stored inputs without libFuzzer, so the ordinary (and the
// sanitizer) test builds compile every target and check it on its corpus. Arguments are files
// or folders of inputs; a violated property aborts the run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

// Inputs larger than any layout are not stored in a corpus; the bound keeps a stray file from
// being read whole.
constexpr std::uintmax_t MAX_INPUT_SIZE = 1u << 20;

bool ReplayFile(const std::filesystem::path& path)
{
    std::error_code error;
    if (std::filesystem::file_size(path, error) > MAX_INPUT_SIZE || error) {
        std::fprintf(stderr, "%s: not an input (unreadable or over 1 MiB)\n", path.c_str());
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned replayed = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path argument(argv[i]);
        if (!std::filesystem::is_directory(argument)) {
            ok = ReplayFile(argument) && ok;
            ++replayed;
            continue;
        }
        for (const auto& entry : std::filesystem::directory_iterator(argument)) {
            if (entry.is_regular_file()) {
                ok = ReplayFile(entry.path()) && ok;
                ++replayed;
            }
        }
    }
    std::printf("%u inputs replayed\n", replayed);
    return ok && replayed > 0 ? 0 : 1;
}
