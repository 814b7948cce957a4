#pragma once

#include <optional>
#include <string>

namespace velmora::testsupport {

/// Sets (or, with no value, unsets) one environment variable for the life of
/// the object and restores what was there before.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace velmora::testsupport
