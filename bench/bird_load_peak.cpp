// Peak memory of loading one BIRD file, measured in a fresh process:
//   bird_load_peak FILE
// prints the file size, the inflated size and the growth of the peak
// resident set (getrusage) across the load.
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "BirdFile.h"

static long peakKiB() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    const long before = peakKiB();
    try {
        BirdFile bird(argv[1]);
        const long after = peakKiB();
        printf("file %lld bytes, inflated %u bytes, %u blocks\n",
               static_cast<long long>(st.st_size), bird.buffer_size, bird.block_count);
        printf("peak RSS before load %ld KiB, after %ld KiB, growth %ld KiB (%.2f x file size)\n",
               before, after, after - before,
               static_cast<double>(after - before) * 1024.0 / static_cast<double>(st.st_size));
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
