// The converter process: one document in, its text out (convert/child.hpp).
#include "convert/child.hpp"
#include "convert/extract.hpp"

int main(int argc, char** argv) {
    lorvane::convert::serve_one_document(
        argc, argv, [](std::string_view extension, std::string_view bytes, int fd) {
            return lorvane::convert::extract_text(extension, bytes, fd);
        });
}
