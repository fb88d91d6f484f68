/*
 * Runs the built binary as a child process over a temporary vault and talks to it through loopback
 * HTTP. The constructor writes the notes, builds the environment once and starts the server;
 * stop() and start() can then cycle it with the same settings. Requests from get(), post() and
 * login() go through curl(), which runs the command-line client and splits the status from the
 * body.
 */
#include "support/api_server.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/binary_env.hpp"
#include "support/fixture_models.hpp"

namespace lorvane::test {

ApiServer::ApiServer(const std::map<std::string, std::string>& notes,
                     const std::map<std::string, std::string>& extra_env)
    : vault_(dir_ / "vault"), port_(free_loopback_port()) {
    std::filesystem::create_directories(vault_);
    for (const auto& [path, content] : notes) {
        write_file(vault_ / path, content);
    }
    env_ = binary_env(dir_.path(), vault_, dir_ / "data", fixture_models_dir());
    env_["LOCAL_API_ENABLED"] = "true";
    env_["RAG_PASSWORD"] = "pw";
    env_["APP_HOST"] = "127.0.0.1";
    env_["APP_PORT"] = std::to_string(port_);
    // Applied last, so a test can replace the settings above. login() still sends "pw" and url()
    // still uses port_, so overriding the password or the port leaves those helpers behind.
    for (const auto& [key, value] : extra_env) {
        env_[key] = value;
    }
    start();
}

void ApiServer::start() {
    // The new process is created before the assignment destroys the old one, so call stop() first
    // when a server is running, or both compete for the port.
    process_ = std::make_unique<ServerProcess>(LORVANE_BINARY, std::vector<std::string>{"serve"},
                                               env_, dir_.path());
    // The failure is recorded without throwing, so the constructor still returns and the test body
    // goes on.
    if (!process_->wait_for_port(port_)) {
        ADD_FAILURE() << "lorvane serve did not start:\n" << process_->err();
    }
}

void ApiServer::stop() {
    // process() dereferences this pointer, so it must not be called again until start() has run.
    process_.reset();
}

ApiServer::Reply ApiServer::curl(const std::vector<std::string>& args) const {
    RunOptions options;
    options.args = {"-s", "-S", "-w", "\n%{http_code}"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    RunResult result = run_binary("/usr/bin/curl", options);
    Reply reply;
    // The separator is the last newline, so newlines inside the body survive: "a\nb\n200" splits
    // into "a\nb" and 200.
    const std::size_t newline = result.out.rfind('\n');
    if (newline == std::string::npos) {
        ADD_FAILURE() << "curl gave no status: " << result.err;
        return reply;
    }
    reply.body = result.out.substr(0, newline);
    reply.status = std::atoi(result.out.c_str() + newline + 1);
    return reply;
}

ApiServer::Reply ApiServer::get(const std::string& path, const std::string& token) const {
    std::vector<std::string> args;
    if (!token.empty()) {
        args = {"-H", "X-Session-Token: " + token};
    }
    args.push_back(url(path));
    return curl(args);
}

ApiServer::Reply ApiServer::post(const std::string& path, const std::string& body,
                                 const std::string& token) const {
    // curl sends the body unaltered, except that a leading '@' would make it read a file of that
    // name.
    std::vector<std::string> args = {"-H", "Content-Type: application/json", "--data-binary", body};
    if (!token.empty()) {
        args.insert(args.end(), {"-H", "X-Session-Token: " + token});
    }
    args.push_back(url(path));
    return curl(args);
}

std::string ApiServer::login() const {
    const Reply reply = post("/api/login", R"({"password":"pw"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    // {"ok":true,"token":"<36 characters>"}
    const std::size_t start = reply.body.find("\"token\":\"");
    // The search text `"token":"` is 9 characters long, so the token begins at start + 9. Without
    // a token the result is empty, which get() and post() take as "send no token header".
    return start == std::string::npos ? std::string() : reply.body.substr(start + 9, 36);
}

std::string ApiServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

bool have_tool(const std::filesystem::path& tool) {
    return std::filesystem::exists(tool);
}

RunResult run_node_script(const std::string& script, const std::vector<std::string>& args) {
    RunOptions options;
    options.args = {(std::filesystem::path(LORVANE_FIXTURES_DIR) / script).string()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // Lets require() find packages that are not in a node_modules folder above the script.
    options.env["NODE_PATH"] =
        (std::filesystem::path(LORVANE_SOURCE_DIR) / "third_party/node/node_modules").string();
    if (const char* home = std::getenv("HOME")) {
        options.env["HOME"] = home;
    }
    options.env["PATH"] = "/usr/bin:/bin";
    return run_binary("/usr/bin/node", options);
}

}  // namespace lorvane::test
