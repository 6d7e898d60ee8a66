// The registry directory in which driver programs publish their device interfaces: one
// subdirectory per interface class, named by its GUID, with one listening socket per interface.
#pragma once

#include <string>

namespace sim {

constexpr const char* GUID_BUS_INTERFACE = "1EE622A9-0025-4619-AFCB-C422B94BE2DD";
constexpr const char* GUID_BUS_INTERFACE_ALT = "D988B6EB-C771-48D1-8991-D7886AF37FCD";

// The directory: `option` when given, else $IEEE1394_BUS_DIR when set and not empty, else
// $XDG_RUNTIME_DIR/ieee1394-bus when XDG_RUNTIME_DIR is set, else /tmp/ieee1394-bus-<uid>.
std::string ResolveRegistryDir(const std::string& option);

// Creates the directory (mode 0700) when missing; an existing one must belong to this user and
// be closed to group and others, or the tool would ignore it.
bool PrepareRegistryDir(const std::string& dir, std::string& error);

// Creates dir/<class GUID> (mode 0700) when missing and returns its path.
bool PrepareClassDir(const std::string& dir, const char* guid, std::string& classDir,
                     std::string& error);

}  // namespace sim
