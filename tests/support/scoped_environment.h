// An environment variable set or unset for the life of an object, and restored after it: the
// one way tests and benchmarks change the environment that the platform and child processes
// read (IEEE1394_BUS_DIR, XDG_RUNTIME_DIR, QT_QPA_PLATFORM, FU_BIN_DIR).
#pragma once

#include <optional>
#include <string>

namespace test {

class ScopedEnvironment {
public:
    // What happens to a variable that is already set: replaced, or kept as it is.
    enum class WhenSet { Replace, Keep };

    // A null value unsets the variable.
    ScopedEnvironment(const char* name, const char* value, WhenSet whenSet = WhenSet::Replace);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_saved;
};

}  // namespace test
