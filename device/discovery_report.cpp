// Why a discovery found no device, or a preparation failed, in one line's words: the text that
// the window's line on standard error says, and that any other front end says alike.
#include <cstdio>
#include <string>
#include <vector>

#include "device/device_layout.h"
#include "device/fw_device.h"

namespace {

// Pads with zeros to six digits, so 0xA2 reads 0x0000A2. Six is a minimum: a value above 24 bits
// prints up to eight digits, which with the prefix and the NUL still fit the 16 bytes.
std::string Hex6(DWORD value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", static_cast<unsigned>(value));
    return text;
}

// Only a count of exactly 1 takes the singular; zero reads as a plural, as in "0 nodes".
std::string Counted(DWORD count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What a failed request's status means to the one who reads the line.
std::string DescribeStatus(DWORD status)
{
    // The number stays in front in every case, so a status without words of its own can still be
    // looked up.
    std::string text = "system error " + std::to_string(status);
    switch (status) {
    case ERROR_FILE_NOT_FOUND: return text + ", the adapter has gone";
    case ERROR_ACCESS_DENIED: return text + ", access denied";
    case ERROR_NOT_ENOUGH_MEMORY: return text + ", no memory";
    case ERROR_GEN_FAILURE: return text + ", the connection to the driver broke";
    case ERROR_SEM_TIMEOUT: return text + ", the request went unanswered";
    default: return text;
    }
}

std::string Joined(const std::vector<std::string>& notes)
{
    std::string text;
    for (const std::string& note : notes) {
        // The separator goes before a note, and only once some text stands, so the line neither
        // starts nor ends with one.
        text += (text.empty() ? "" : "; ") + note;
    }
    return text;
}

std::string DescribeNoBus(const DiscoveryReport& report)
{
    // Must come first: ListNodes returns before it takes the enumeration's report in this case, so
    // report.Enumeration still holds its defaults and says nothing.
    if (report.NoMemory) {
        return "no IEEE 1394 bus: no memory for the tables of adapters and nodes";
    }
    const EnumerationReport& found = report.Enumeration;
    std::string text;
    // A recorded path means that the listing got as far as an adapter, so the status is that
    // adapter's and not the listing's.
    if (!found.AdapterPath.empty()) {
        text = "no IEEE 1394 bus: the adapter " + found.AdapterPath +
               " was listed but could not be opened and scanned (" + DescribeStatus(found.Status) +
               ")";
    } else if (found.Status == ERROR_NO_MORE_ITEMS) {
        text = "no IEEE 1394 bus: no bus adapter was found";
    } else {
        text = "no IEEE 1394 bus: the adapters could not be listed (" +
               DescribeStatus(found.Status) + ")";
    }
    if (!found.ListingNotes.empty()) {
        text += "; looked at " + Joined(found.ListingNotes);
    }
    return text;
}

// Tally puts every examined node that is not the target under one of four kinds, so here the kinds
// add up to the total. Three nodes on one adapter may read "among the 3 nodes examined on 1
// adapter: 1 adapter's own node, 2 other devices", followed by the IDs looked for.
std::string DescribeNotFound(const DiscoveryReport& report)
{
    const std::string wanted = " (the target carries vendor ID " + Hex6(MAKER_VENDOR_ID) + " or " +
                               Hex6(FAULTY_VENDOR_ID) + " and model ID " + Hex6(MODEL_ID_A) +
                               " or " + Hex6(MODEL_ID_B) + ")";
    const DWORD adapters = report.Enumeration.AdapterCount;
    std::string text = "no target device among the " +
                       Counted(report.NodesExamined, "node", "nodes") + " examined on " +
                       Counted(adapters, "adapter", "adapters");
    std::vector<std::string> kinds;
    if (report.LocalNodes != 0) {
        kinds.push_back(Counted(report.LocalNodes, "adapter's own node", "adapters' own nodes"));
    }
    if (report.UnreadableRoms != 0) {
        kinds.push_back(Counted(report.UnreadableRoms, "node whose ROM could not be read",
                                "nodes whose ROM could not be read"));
    }
    if (report.OtherDevices != 0) {
        kinds.push_back(Counted(report.OtherDevices, "other device", "other devices"));
    }
    if (report.ExcludedDevices != 0) {
        kinds.push_back(Counted(report.ExcludedDevices, "device of the excluded model",
                                "devices of the excluded model"));
    }
    std::string listed;
    for (const std::string& kind : kinds) {
        listed += (listed.empty() ? "" : ", ") + kind;
    }
    // With no node examined there are no kinds, and the colon is dropped too; wanted brings its
    // own leading space.
    return text + (listed.empty() ? "" : ": " + listed) + wanted;
}

// The caller words the work step, because the same step value stands for the vendor ID repair in a
// check and for the update flags in a preparation.
std::string DescribeVendorStep(VendorStep failed, const char* work)
{
    switch (failed) {
    case VENDOR_STEP_LOCATE:
        return "its vendor block table did not lead to the maker's settings block";
    case VENDOR_STEP_LOCK:
        return "its vendor lock could not be taken (another program holds it, or the lock word "
               "could not be read or written)";
    case VENDOR_STEP_WORK: return work;
    case VENDOR_STEP_RELEASE: return "its vendor lock could not be released";
    case VENDOR_STEP_NONE: break;
    }
    return "unknown step";
}

}  // namespace

std::string DescribeDiscovery(const DiscoveryReport& report)
{
    switch (report.Result) {
    case DISCOVER_NO_BUS: return DescribeNoBus(report);
    case DISCOVER_NOT_FOUND: return DescribeNotFound(report);
    case DISCOVER_IN_USE:
    case DISCOVER_NOT_RESERVED: return DescribeUpdateLockRefusal(report.UpdateLock);
    case DISCOVER_LOCK_FAILED:
        // Two failures share this result: Discover also maps UPDATE_LOCK_NO_DEVICE_ID to it. In
        // that case no vendor step was recorded, and the text below would end in "unknown step".
        if (report.UpdateLock != UPDATE_LOCK_TAKEN) {
            return DescribeUpdateLockRefusal(report.UpdateLock);
        }
        return "the device's vendor settings could not be checked: " +
               DescribeVendorStep(report.FailedVendorStep,
                                  "its stored vendor ID could not be read or repaired");
    default: return "";
    }
}

// Takes the bare step, as LastVendorFailure gives it, since a DiscoveryReport receives its failed
// step only in Discover and Select.
std::string DescribePreparation(VendorStep failed)
{
    return "the device could not be prepared for the update: " +
           DescribeVendorStep(failed, "its update flags could not be written");
}
