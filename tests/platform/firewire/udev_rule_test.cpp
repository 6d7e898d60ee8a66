// The installed udev rule: where cmake --install puts it, that its name sorts before the seat
// rules that apply the uaccess tag, and that every line is made of keys udev knows, granting
// access through that tag alone (no owner, group, mode or program).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/simulator.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view RULE_FILE = "70-ieee1394-fw-updater.rules";
constexpr std::string_view SEAT_RULES = "73-seat-late.rules";
// udev reads the rules in the order of their file names.
static_assert(RULE_FILE < SEAT_RULES, "the rule must sort before the seat rules");

// udev's keys (udev(7)): those that match, and those that assign.
const std::set<std::string> MATCH_KEYS = {
    "ACTION",     "DEVPATH", "KERNEL",  "KERNELS", "NAME",    "SYMLINK", "SUBSYSTEM",
    "SUBSYSTEMS", "DRIVER",  "DRIVERS", "ATTR",    "ATTRS",   "SYSCTL",  "TAG",
    "TAGS",       "ENV",     "CONST",   "TEST",    "PROGRAM", "RESULT"};
const std::set<std::string> ASSIGN_KEYS = {"NAME",     "SYMLINK", "OWNER",  "GROUP",  "MODE",
                                           "SECLABEL", "ATTR",    "SYSCTL", "ENV",    "TAG",
                                           "RUN",      "LABEL",   "GOTO",   "IMPORT", "OPTIONS"};

struct Key {
    std::string name;
    std::string argument;  // what stands in braces after the name
    std::string op;
    std::string value;
};

// The keys of one rule line; a part that is no key gives a key named "?".
std::vector<Key> KeysOf(const std::string& line)
{
    static const std::regex key(
        R"re(\s*([A-Z_]+)(\{[^}]*\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(,|$))re");
    std::vector<Key> keys;
    auto at = line.cbegin();
    std::smatch match;
    while (at != line.cend() &&
           std::regex_search(at, line.cend(), match, key, std::regex_constants::match_continuous)) {
        const std::string braces = match[2];
        keys.push_back({match[1], braces.empty() ? "" : braces.substr(1, braces.size() - 2),
                        match[3], match[4]});
        at = match[0].second;
    }
    if (at != line.cend()) {
        keys.push_back({"?", "", "", std::string(at, line.cend())});
    }
    return keys;
}

fs::path InstallUdevComponent(const test::TempDir& prefix)
{
    const std::string command = std::string(FU_CMAKE_COMMAND) + " --install " + FU_BUILD_DIR +
                                " --prefix " + prefix.Path() + " --component udev > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return fs::path(prefix.Path()) / "lib/udev/rules.d";
}

TEST(UdevRuleTest, InstallsUnderLibUdevRulesBeforeTheSeatRules)
{
    test::TempDir prefix;
    const fs::path rules = InstallUdevComponent(prefix);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rules)) {
        names.push_back(entry.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{std::string(RULE_FILE)});
}

TEST(UdevRuleTest, EachLineIsMadeOfKnownKeysAndGrantsAccessOnlyThroughUaccess)
{
    test::TempDir prefix;
    std::ifstream file(InstallUdevComponent(prefix) / RULE_FILE);
    ASSERT_TRUE(file);
    std::set<std::string> vendors;
    bool localNodes = false;
    int rules = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        SCOPED_TRACE(line);
        ++rules;
        bool tagged = false;
        for (const Key& key : KeysOf(line)) {
            const bool match = key.op == "==" || key.op == "!=";
            EXPECT_TRUE(match ? MATCH_KEYS.contains(key.name) : ASSIGN_KEYS.contains(key.name))
                << key.name << key.op;
            EXPECT_FALSE(!match && (key.name == "MODE" || key.name == "GROUP" ||
                                    key.name == "OWNER" || key.name == "RUN"))
                << "access is granted through the uaccess tag alone";
            tagged |= key.name == "TAG" && key.op == "+=" && key.value == "uaccess";
            if (match && key.name == "ATTR" && key.argument == "vendor") {
                vendors.insert(key.value);
            }
            localNodes |=
                match && key.name == "ATTR" && key.argument == "is_local" && key.value == "1";
        }
        EXPECT_TRUE(tagged);
    }
    EXPECT_GT(rules, 0);
    EXPECT_TRUE(localNodes) << "the cards' local nodes";
    EXPECT_EQ(vendors, (std::set<std::string>{"0x00b7c4", "0x00b700"}));
}

}  // namespace
