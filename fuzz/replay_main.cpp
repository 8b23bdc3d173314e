// Driver for compilers without libFuzzer: replays corpus files, and with
// "-mutate N" also runs N random mutations of them (flips, byte changes,
// truncations, splices) with a fixed seed, so runs are repeatable.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Gathers the files named on the command line, descending into directories, into one in-memory
// corpus and hands each unchanged to the fuzz target. Mutated copies follow in the same process,
// so state the target keeps between calls carries over. The return value is ignored: a finding
// aborts the process, and the closing summary prints only if no input did so.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// A file that cannot be opened gives an empty vector, which Collect still adds as an input.
static std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

static void Collect(const std::string& path, std::vector<std::vector<uint8_t>>& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        out.push_back(ReadFile(path));
        return;
    }
    if (DIR* d = opendir(path.c_str())) {
        // Skipping dot names leaves out hidden files and also "." and "..", which would make the
        // recursion endless.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') Collect(path + "/" + e->d_name, out);
        closedir(d);
    }
}

int main(int argc, char** argv) {
    long mutations = 0;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        // Without a number after it, "-mutate" is taken as a path.
        if (std::strcmp(argv[i], "-mutate") == 0 && i + 1 < argc) {
            mutations = std::atol(argv[++i]);
        } else {
            Collect(argv[i], corpus);
        }
    }
    if (corpus.empty()) {
        std::fprintf(stderr, "no corpus files\n");
        return 2;
    }
    for (auto& input : corpus) LLVMFuzzerTestOneInput(input.data(), input.size());
    // Picks are indexes into corpus, so a run repeats only if the files are collected in the same
    // order.
    std::mt19937_64 rng(12345);
    double slowest = 0;
    for (long m = 0; m < mutations; ++m) {
        std::vector<uint8_t> x = corpus[rng() % corpus.size()];
        int edits = 1 + int(rng() % 4);
        for (int e = 0; e < edits && !x.empty(); ++e) {
            // at is below the size, so the erase below leaves at least one byte: 10 bytes with at
            // 7 keep 3.
            size_t at = rng() % x.size();
            switch (rng() % 5) {
            case 0: x[at] ^= uint8_t(1u << (rng() % 8)); break;
            case 1: x[at] = uint8_t(rng()); break;
            case 2: x[at] = (rng() % 2) ? 0x80 : 0x00; break;
            case 3: x.erase(x.begin(), x.begin() + long(at)); break;  // keeps the tail
            default: {
                const auto& other = corpus[rng() % corpus.size()];
                // A splice overwrites in place and is clipped at both ends: from 95 of 100 gives
                // at most 5 bytes, and at 38 of 40 takes 2.
                size_t from = rng() % other.size(), n = std::min<size_t>(rng() % 16 + 1, other.size() - from);
                std::memcpy(x.data() + at, other.data() + from, std::min(n, x.size() - at));
            }
            }
        }
        if (getenv("FUZZ_SAVE")) {  // keep the input of the next run for a post-mortem
            if (FILE* f = std::fopen(getenv("FUZZ_SAVE"), "wb")) {
                std::fwrite(x.data(), 1, x.size(), f);
                std::fclose(f);
            }
        }
        auto t0 = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput(x.data(), x.size());
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (secs > slowest) {
            slowest = secs;
            if (const char* path = getenv("FUZZ_SLOWEST")) {
                // Rewritten at each new maximum, so the file ends up holding the slowest mutation;
                // the plain corpus replay is not timed.
                if (FILE* f = std::fopen(path, "wb")) {
                    std::fwrite(x.data(), 1, x.size(), f);
                    std::fclose(f);
                }
            }
        }
    }
    std::printf("%zu corpus files, %ld mutations: no failure; slowest input %.3f s\n", corpus.size(),
                mutations, slowest);
    return 0;
}
