// The --quick switch of the benchmarks (./run bench --quick passes it to
// each): one short pass at small sizes, a smoke run rather than a measure.
#pragma once

#include <cstring>

namespace orbelix::bench {

// True when the arguments hold "--quick"; removes it from argv (and argc),
// so that the positional arguments keep their places.
inline bool take_quick_flag(int& argc, char** argv) {
    bool quick = false;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return quick;
}

}  // namespace orbelix::bench
