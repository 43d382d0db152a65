// The fuzzing driver of our fuzz targets. A target is a libFuzzer target (it defines
// LLVMFuzzerTestOneInput and nothing else), so clang's libFuzzer can run it as it is; g++ has no
// libFuzzer, so under g++ this driver takes its place with the command line that libFuzzer
// understands for the same job:
//
//     <target> [-max_total_time=S] [-runs=N] [-max_len=N] [-seed=N] [-timeout=S]
//              [-artifact_prefix=P] DIR_OR_FILE...
//
// Files are run once each (a reproduction); folders are the seed corpus, which is run and then
// mutated until the time or the run count is used up. The libraries under test are built with
// -fsanitize-coverage=trace-pc (the `fuzz` preset), and the driver keeps every input that
// reaches an edge no input reached before, so the search is guided by coverage. A crash, a
// sanitizer report or a time-out writes the input to <prefix>crash-<hash> (timeout-<hash>)
// before the process ends; new corpus entries are kept in memory only.
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

// ---- coverage: edges between consecutive basic blocks, hashed into a byte map ----

constexpr std::size_t map_size = 1 << 16;
std::array<std::uint8_t, map_size> edges{};    // this run
std::array<std::uint8_t, map_size> reached{};  // every run so far
thread_local std::uintptr_t previous_block = 0;

// ---- the input being run, for the crash report ----

const std::uint8_t* current_data = nullptr;
std::size_t current_size = 0;
std::string artifact_prefix = "./";
const char* artifact_kind = "crash";

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

// Only async-signal-safe calls: it also runs from the time-out signal.
void write_current_input() {
    if (!current_data) return;
    char name[4096];
    std::snprintf(name, sizeof name, "%s%s-%016llx", artifact_prefix.c_str(), artifact_kind,
                  static_cast<unsigned long long>(fnv1a(current_data, current_size)));
    std::FILE* f = std::fopen(name, "wb");
    if (f) {
        std::fwrite(current_data, 1, current_size, f);
        std::fclose(f);
    }
    std::fprintf(stderr, "==driver== input of %zu bytes written to %s\n", current_size, name);
}

void on_timeout(int) {
    artifact_kind = "timeout";
    std::fprintf(stderr, "==driver== time-out\n");
    write_current_input();
    _exit(70);
}

struct Options {
    double max_total_time = 0;  // seconds; 0 = no limit
    long runs = -1;             // -1 = no limit
    std::size_t max_len = 4096;
    unsigned seed = 0;
    unsigned timeout = 20;  // seconds for one input
    std::vector<std::string> paths;
};

bool flag(std::string_view arg, std::string_view name, std::string& value) {
    if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=')
        return false;
    value = std::string(arg.substr(name.size() + 1));
    return true;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string v;
        if (flag(arg, "-max_total_time", v))
            o.max_total_time = std::stod(v);
        else if (flag(arg, "-runs", v))
            o.runs = std::stol(v);
        else if (flag(arg, "-max_len", v))
            o.max_len = std::stoul(v);
        else if (flag(arg, "-seed", v))
            o.seed = static_cast<unsigned>(std::stoul(v));
        else if (flag(arg, "-timeout", v))
            o.timeout = static_cast<unsigned>(std::stoul(v));
        else if (flag(arg, "-artifact_prefix", v))
            artifact_prefix = v;
        else if (arg.starts_with("-"))
            std::fprintf(stderr, "==driver== ignoring option %s\n", argv[i]);
        else
            o.paths.emplace_back(arg);
    }
    return o;
}

using Input = std::vector<std::uint8_t>;

Input read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), {});
}

// Runs one input; true when it reached an edge that no earlier input reached.
bool run(const Input& input) {
    edges.fill(0);
    previous_block = 0;
    current_data = input.data();
    current_size = input.size();
    // A copy of exactly the input's size, so that reading past its end is an ASan report.
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[input.size() ? input.size() : 1]);
    std::memcpy(copy.get(), input.data(), input.size());
    current_data = copy.get();
    LLVMFuzzerTestOneInput(copy.get(), input.size());
    current_data = nullptr;
    bool fresh = false;
    for (std::size_t i = 0; i < map_size; ++i) {
        if (edges[i] && !reached[i]) {
            reached[i] = 1;
            fresh = true;
        }
    }
    return fresh;
}

class Mutator {
  public:
    explicit Mutator(unsigned seed) : rng_(seed) {}

    Input mutate(const std::vector<Input>& corpus, std::size_t max_len) {
        Input out = corpus[below(corpus.size())];
        const int steps = 1 + static_cast<int>(below(4));
        for (int i = 0; i < steps; ++i)
            once(out, corpus);
        if (out.size() > max_len) out.resize(max_len);
        return out;
    }

  private:
    std::size_t below(std::size_t n) {
        return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_) : 0;
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(below(256)); }

    void once(Input& v, const std::vector<Input>& corpus) {
        static constexpr std::uint8_t interesting[] = {0,   1,   0x7f, 0x80, 0xff, '"',  '\\',
                                                       '{', '}', '[',  ']',  ':',  ',',  '0',
                                                       '-', 'e', '\n', 0x18, 0x19, 0x1a, 0x1b};
        switch (below(v.empty() ? 2 : 8)) {
            case 0:  // insert random bytes
            case 1: {
                std::size_t at = below(v.size() + 1), n = 1 + below(8);
                Input bytes(n);
                for (auto& b : bytes)
                    b = byte();
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
                break;
            }
            case 2:  // flip a bit
                v[below(v.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 3:  // an interesting byte
                v[below(v.size())] = interesting[below(std::size(interesting))];
                break;
            case 4: {  // erase a range
                std::size_t at = below(v.size()),
                            n = 1 + below(std::min<std::size_t>(16, v.size() - at));
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(at),
                        v.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 5: {  // repeat a range
                std::size_t at = below(v.size()),
                            n = 1 + below(std::min<std::size_t>(64, v.size() - at));
                Input part(v.begin() + static_cast<std::ptrdiff_t>(at),
                           v.begin() + static_cast<std::ptrdiff_t>(at + n));
                std::size_t to = below(v.size() + 1);
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(to), part.begin(), part.end());
                break;
            }
            case 6: {  // splice in a piece of another input
                const Input& other = corpus[below(corpus.size())];
                if (other.empty()) break;
                std::size_t from = below(other.size()), n = 1 + below(other.size() - from);
                std::size_t to = below(v.size() + 1);
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(to),
                         other.begin() + static_cast<std::ptrdiff_t>(from),
                         other.begin() + static_cast<std::ptrdiff_t>(from + n));
                break;
            }
            default:  // a random byte
                v[below(v.size())] = byte();
                break;
        }
    }

    std::mt19937 rng_;
};

}  // namespace

// Called by the code that -fsanitize-coverage=trace-pc instruments, at every basic block.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
    const auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::size_t edge = ((block >> 1) ^ previous_block) & (map_size - 1);
    previous_block = block >> 2;
    if (edges[edge] < 255) ++edges[edge];
}

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    Options options = parse(argc, argv);
    __sanitizer_set_death_callback(write_current_input);
    signal(SIGALRM, on_timeout);

    std::vector<Input> corpus;
    bool reproduce_only = !options.paths.empty();
    for (const auto& path : options.paths) {
        if (std::filesystem::is_directory(path)) {
            reproduce_only = false;
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file()) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            for (const auto& file : files)
                corpus.push_back(read_file(file));
        } else {
            Input input = read_file(path);
            alarm(options.timeout);
            run(input);
            alarm(0);
            std::fprintf(stderr, "==driver== ran %s (%zu bytes)\n", path.c_str(), input.size());
        }
    }
    if (reproduce_only) return 0;
    if (corpus.empty()) corpus.emplace_back();

    for (const auto& input : corpus) {
        alarm(options.timeout);
        run(input);
        alarm(0);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    Mutator mutator(options.seed ? options.seed : std::random_device{}());
    long runs = 0;
    std::size_t seeds = corpus.size();
    while ((options.runs < 0 || runs < options.runs) &&
           (options.max_total_time <= 0 || elapsed() < options.max_total_time)) {
        Input input = mutator.mutate(corpus, options.max_len);
        alarm(options.timeout);
        if (run(input)) corpus.push_back(std::move(input));
        alarm(0);
        ++runs;
    }
    std::size_t covered = static_cast<std::size_t>(std::count(reached.begin(), reached.end(), 1));
    std::fprintf(stderr,
                 "==driver== %ld runs in %.0f s, %zu seed inputs, %zu inputs kept, %zu edges\n",
                 runs, elapsed(), seeds, corpus.size() - seeds, covered);
    return 0;
}
