#include "main/cli.hpp"

int main(int argc, char** argv) {
    return lorvane::main::process_main(argc, argv);
}
