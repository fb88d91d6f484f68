#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/run_binary.hpp"

namespace lorvane::test {

// True when dbus-run-session, gnome-keyring-daemon and secret-tool are installed. When
// they are not, a test skips on a developer machine and fails when CI is set.
bool keyring_tools_present();

// Runs `program` with `args` inside a private D-Bus session whose unlocked keyring holds
// `items` (the attribute target -> the stored bytes, written with secret-tool), with `env`
// added to the few variables the session needs. Gives up after 60 seconds.
RunResult run_in_keyring(const std::map<std::string, std::string>& items,
                         const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env);

}  // namespace lorvane::test
