#pragma once

#include <cstddef>
#include <string_view>

// Places the file at PATH (a string literal, known at build time) in read-only data as is,
// between the symbols NAME_begin and NAME_end, and defines `std::string_view NAME()` over
// it. Use at namespace scope, once per file.
#define LORVANE_EMBED_FILE(NAME, PATH)                                              \
    asm(".section .rodata\n"                                                        \
        ".balign 16\n"                                                              \
        ".global " #NAME "_begin\n" #NAME                                           \
        "_begin:\n"                                                                 \
        ".incbin \"" PATH                                                           \
        "\"\n"                                                                      \
        ".global " #NAME "_end\n" #NAME                                             \
        "_end:\n"                                                                   \
        ".byte 0\n"                                                                 \
        ".previous\n");                                                             \
    extern "C" const char NAME##_begin[];                                           \
    extern "C" const char NAME##_end[];                                             \
    static std::string_view NAME() {                                                \
        return {NAME##_begin, static_cast<std::size_t>(NAME##_end - NAME##_begin)}; \
    }
