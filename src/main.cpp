#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0 ||
                     std::strcmp(argv[1], "version") == 0)) {
        std::puts("lorvane " LORVANE_VERSION);
        return 0;
    }
    std::fprintf(stderr, "unknown command: %s\n", argc > 1 ? argv[1] : "");
    return 2;
}
