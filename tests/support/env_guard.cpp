/*
 * Snapshots the process environment, clears it, and puts the snapshot back on destruction.
 */
#include "support/env_guard.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace lorvane::test {

IsolatedEnv::IsolatedEnv() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* eq = std::strchr(*entry, '=');
        if (eq != nullptr) {
            // Splits at the first '=', so values may contain more of them. The strings are copies,
            // because the entries go away with clearenv().
            saved_.emplace_back(std::string(*entry, static_cast<std::size_t>(eq - *entry)),
                                std::string(eq + 1));
        }
    }
    clearenv();
}

IsolatedEnv::~IsolatedEnv() {
    // Clearing first removes variables the test added.
    clearenv();
    for (const auto& [key, value] : saved_) {
        setenv(key.c_str(), value.c_str(), 1);
    }
}

void IsolatedEnv::set(const std::string& key, const std::string& value) {
    setenv(key.c_str(), value.c_str(), 1);
}

void IsolatedEnv::unset(const std::string& key) {
    unsetenv(key.c_str());
}

}  // namespace lorvane::test
