// How a device's running firmware version compares with an image file's: as (major, minor)
// number pairs, major first. Every front end decides "newer" by this one rule.
#pragma once

#include "device/image_descriptor.h"
#include "image/image_file.h"

struct VersionPair {
    int major;
    int minor;
    bool operator<(const VersionPair& other) const
    {
        return major != other.major ? major < other.major : minor < other.minor;
    }
};

// True when the device runs an older version than the file's: "1.100" (minor 100) is newer
// than "1.99", whatever the texts look like.
inline bool DeviceVersionIsOlder(const ImageDescriptor& device, const ImageVersion& file)
{
    return VersionPair{device.Major(), device.Minor()} < VersionPair{file.major, file.minor};
}
