#include "main/cli.hpp"

int main(int argc, char** argv) {
    return lorvane::cli::process_main(argc, argv);
}
