// Names of the loader's opcodes.
#include "sim/model/loader_registers.h"

#include <array>

namespace sim {
namespace {

// Maps loader opcodes to their short names and back through one table indexed by opcode, so its
// order has to follow LoaderOpcode; an unlisted number reads as UNKNOWN, an unlisted name gives
// nullopt.
constexpr std::array<std::string_view, 5> kOpcodeNames{
    "READ_DESCRIPTOR", "DELETE_IMAGE", "CREATE_IMAGE", "UPLOAD_BLOCK", "UPLOAD_SUM"};

}  // namespace

std::string_view LoaderOpcodeName(std::uint32_t opcode)
{
    return opcode < kOpcodeNames.size() ? kOpcodeNames[opcode] : std::string_view("UNKNOWN");
}

std::optional<std::uint32_t> LoaderOpcodeFromName(std::string_view name)
{
    for (std::uint32_t opcode = 0; opcode < kOpcodeNames.size(); ++opcode) {
        if (kOpcodeNames[opcode] == name) {
            return opcode;
        }
    }
    return std::nullopt;
}

}  // namespace sim
