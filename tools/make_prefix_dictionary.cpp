// Build step: lays out the segmenter's word dictionary as the blob the binary embeds.
// Usage: make_prefix_dictionary DICTIONARY_TEXT OUTPUT
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage/segment/dictionary_builder.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DICTIONARY_TEXT OUTPUT\n", argv[0]);
        return 2;
    }
    try {
        std::ifstream in(argv[1], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[1]);
            return 1;
        }
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        const std::string blob = lorvane::storage::segment::build_prefix_dictionary(text);
        // Written aside and renamed, so that a failed run leaves no half blob for the build.
        const std::string partial = std::string(argv[2]) + ".partial";
        {
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
            if (!out.flush()) {
                std::fprintf(stderr, "cannot write %s\n", partial.c_str());
                return 1;
            }
        }
        std::filesystem::rename(partial, argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
