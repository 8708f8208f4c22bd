#pragma once

// The fuzzers' one way to report a broken rule: the file and line, the rule
// as written, then abort, so that libFuzzer keeps the input that broke it.

#include <cstdio>
#include <cstdlib>

namespace corvalis::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* rule) {
    std::fprintf(stderr, "%s:%d: broken invariant: %s\n", file, line, rule);
    std::abort();
}

}  // namespace corvalis::fuzz

#define FUZZ_CHECK(rule)                                                     \
    do {                                                                     \
        if (!(rule)) ::corvalis::fuzz::fail(__FILE_NAME__, __LINE__, #rule); \
    } while (false)
