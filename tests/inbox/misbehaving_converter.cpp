// A stand-in for lorvane-convert that misbehaves when the document holds a marker, and
// otherwise replies with the document's bytes as its text.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "convert/child.hpp"
#include "domain/error.hpp"

int main(int argc, char** argv) {
    lorvane::convert::serve_one_document(
        argc, argv, [](std::string_view, std::string_view bytes, int) -> std::string {
            if (bytes.find("@crash") != std::string_view::npos) {
                std::raise(SIGSEGV);
            }
            if (bytes.find("@hang") != std::string_view::npos) {
                for (;;) {
                    ::pause();
                }
            }
            if (bytes.find("@spin") != std::string_view::npos) {
                for (;;) {
                    asm volatile("" ::: "memory");  // a loop the compiler must keep
                }
            }
            if (bytes.find("@allocate") != std::string_view::npos) {
                std::vector<std::string> held;
                for (;;) {
                    held.emplace_back(64 << 20, 'x');
                }
            }
            if (bytes.find("@flood") != std::string_view::npos) {
                return std::string(40u << 20, 'x');
            }
            if (bytes.find("@write") != std::string_view::npos) {
                // A converter that tries to leave a file behind; the limit forbids it.
                if (std::FILE* file = std::fopen("/tmp/lorvane-converter-wrote", "w")) {
                    const bool wrote = std::fputs("x", file) >= 0 && std::fflush(file) == 0;
                    std::fclose(file);
                    if (wrote) {
                        return "wrote a file";
                    }
                }
                throw lorvane::domain::AppError::invalid("no file could be written");
            }
            if (bytes.find("@refuse") != std::string_view::npos) {
                throw lorvane::domain::AppError::invalid("refused for its content");
            }
            return std::string(bytes);
        });
}
