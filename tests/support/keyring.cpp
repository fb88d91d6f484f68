/*
 * Gives a program a throwaway desktop keyring to talk to. The items become files in a temporary
 * folder, a generated shell script loads them into a freshly unlocked keyring, and the same script
 * then turns into the program. Home, data and runtime folders all point into the temporary folder,
 * so the user's own keyring stays out of reach.
 */
#include "support/keyring.hpp"

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace lorvane::test {

namespace fs = std::filesystem;

bool keyring_tools_present() {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
        const std::string probe = std::string("command -v ") + tool + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

RunResult run_in_keyring(const std::map<std::string, std::string>& items, const fs::path& program,
                         const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
    TempDir dir;
    for (const auto& [target, bytes] : items) {
        write_file(dir / "items" / target, bytes);
    }
    // With no items the loop above creates nothing, yet the script still needs the folder.
    fs::create_directories(dir / "items");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    // An unmatched glob stays as literal text, which the -e test skips. The shift drops the items
    // folder, and exec hands the program's exit status straight back.
    write_file(dir / "session.sh", R"sh(set -eu
printf '%s' test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
for item in "$1"/*; do
  [ -e "$item" ] || continue
  secret-tool store --label="lorvane test" target "$(basename "$item")" <"$item"
done
shift
exec "$@"
)sh");

    RunOptions options;
    options.args = {"60",
                    "dbus-run-session",
                    "--",
                    "bash",
                    (dir / "session.sh").string(),
                    (dir / "items").string(),
                    program.string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = env;
    // Set after the caller's variables are copied, so these values win over the same names in env.
    options.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    options.env["HOME"] = (dir / "home").string();
    options.env["XDG_DATA_HOME"] = (dir / "home" / "data").string();
    options.env["XDG_RUNTIME_DIR"] = (dir / "run").string();
    // Sanitizer settings are passed on so that an instrumented program behaves as it does outside.
    for (const char* key : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(key)) {
            options.env[key] = value;
        }
    }
    return run_binary("/usr/bin/timeout", options);
}

}  // namespace lorvane::test
