/*
 * Sends requests to an MCP server over loopback HTTP or over the pipes of a child process, in both
 * cases through a blocking `call` that returns one reply or throws. The HTTP client reuses one
 * curl handle and one reply buffer, while the stdio client keeps bytes read past a reply's newline
 * for the next call. Neither class locks its state, so concurrent callers each need an object of
 * their own.
 */
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lorvane::bench {

// One MCP client over loopback HTTP: one easy handle for every call, so the connection is
// kept alive between calls as far as the server allows.
class HttpMcpClient {
  public:
    explicit HttpMcpClient(int port)
        : url_("http://127.0.0.1:" + std::to_string(port) + "/mcp"), handle_(curl_easy_init()) {
        if (handle_ == nullptr)
            throw std::runtime_error("curl_easy_init failed");
        headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
        // libcurl keeps the pointer to this list and does not copy it, so the list must outlive
        // the handle's use; the destructor frees it after the handle.
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(handle_, CURLOPT_TCP_NODELAY, 1L);
        // Keeps libcurl from using signals, which act on the whole process and do not mix with
        // handles running on several threads.
        curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpMcpClient::collect);
        // The handle stores the address of `reply_`, so the object must stay where it is. The
        // deleted copy operations also rule out moves.
        curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply_);
    }
    ~HttpMcpClient() {
        curl_easy_cleanup(handle_);
        curl_slist_free_all(headers_);
    }
    HttpMcpClient(const HttpMcpClient&) = delete;
    HttpMcpClient& operator=(const HttpMcpClient&) = delete;

    // The reply body of one POST; throws unless it came with status 200.
    const std::string& call(const std::string& body) {
        // The returned reference points to this buffer, so a caller that needs a reply beyond the
        // next call must copy it.
        reply_.clear();
        // libcurl does not copy the body, so it has to stay alive until the transfer returns. The
        // next call replaces the pointer before it is used again.
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        const CURLcode code = curl_easy_perform(handle_);
        long status = 0;
        curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK || status != 200)
            throw std::runtime_error("POST /mcp failed: " + std::string(curl_easy_strerror(code)) +
                                     ", status " + std::to_string(status));
        // This figure covers the last transfer only and is 0 when a connection was reused, so
        // three calls over one kept connection add 1 + 0 + 0. A call that throws above adds
        // nothing.
        long connects = 0;
        curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &connects);
        connects_ += connects;
        return reply_;
    }

    // New connections the calls so far had to open.
    long connects() const { return connects_; }

  private:
    // libcurl may deliver one reply in several pieces, hence the append. Returning any other
    // number than the bytes received would abort the transfer.
    static std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
        static_cast<std::string*>(into)->append(data, size * count);
        return size * count;
    }

    std::string url_;
    CURL* handle_;
    curl_slist* headers_ = nullptr;
    std::string reply_;
    long connects_ = 0;
};

// An MCP server over stdio as a child process, one request line in and one reply line out
// per call. Closing its input ends it; one that does not end soon is killed.
class StdioMcpChild {
  public:
    StdioMcpChild(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  const std::filesystem::path& stderr_path) {
        std::vector<std::string> argv_text{program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text;
        for (const auto& [key, value] : env)
            env_text.push_back(key + "=" + value);
        // Both arrays are built before the fork, because a child forked from a threaded process
        // may only make async-signal-safe calls until it executes the program. They point into the
        // two text vectors, which must not change from here on.
        std::vector<char*> argv = pointers(argv_text);
        std::vector<char*> envp = pointers(env_text);
        int in[2];
        int out[2];
        // Without the close-on-exec flag the child would inherit the write end of its own input
        // and never see it end. The copies dup2 makes do not carry the flag, so descriptors 0, 1
        // and 2 survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // Only the parent's own two ends are left open here. Had it kept the write end of `out`, a
        // read would never report that the child had ended.
        to_child_ = in[1];
        from_child_ = out[0];
    }
    ~StdioMcpChild() {
        ::close(to_child_);
        ::close(from_child_);
        int status = 0;
        // 500 polls 20 ms apart give the child about 10 seconds to end after its input closes.
        // Either way it is waited for, so no zombie process stays behind.
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    StdioMcpChild(const StdioMcpChild&) = delete;
    StdioMcpChild& operator=(const StdioMcpChild&) = delete;

    // The reply line to one request line (`line` without its "\n"), without its "\n".
    std::string call(const std::string& line) {
        const std::string sent = line + "\n";
        // A pipe may take only part of the data in one write, so the loop goes on from the first
        // unsent byte.
        for (std::size_t done = 0; done < sent.size();) {
            const ssize_t n = ::write(to_child_, sent.data() + done, sent.size() - done);
            if (n <= 0)
                throw std::runtime_error("the stdio server stopped reading");
            done += static_cast<std::size_t>(n);
        }
        for (;;) {
            // Looks at kept bytes before reading, since a read can end inside a line or run past
            // it. If "ab\ncd" arrives, this call returns "ab" and "cd" waits as the start of the
            // next reply.
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string reply = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return reply;
            }
            char buffer[65536];
            const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
            if (n <= 0)
                throw std::runtime_error("the stdio server ended");
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    // The pointers lead into the strings' own buffers, so they hold only while the vector and its
    // strings stay unchanged. The closing null marks the end of the array for execve.
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (auto& text : texts)
            out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    }

    pid_t pid_ = -1;
    int to_child_ = -1;
    int from_child_ = -1;
    std::string pending_;
};

}  // namespace lorvane::bench
