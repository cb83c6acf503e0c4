// Replays every file of the given corpus directories (or single files) through
// LLVMFuzzerTestOneInput, so the corpus runs as an ordinary test without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Declares the entry point that the linked fuzz target defines; main walks its arguments and
// runFile passes each file to it as one input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool runFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return false;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The return value is ignored, because a target signals failure by aborting the whole process.
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

int main(int argc, char** argv)
{
    size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            // A file in a directory that cannot be opened is just not counted, while one named
            // directly ends the run with 1.
            for (const auto& e : std::filesystem::recursive_directory_iterator(arg))
                if (e.is_regular_file() && runFile(e.path()))
                    ++count;
        } else if (runFile(arg)) {
            ++count;
        } else {
            std::fprintf(stderr, "cannot read %s\n", argv[i]);
            return 1;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    // Zero inputs count as failure, so an empty corpus cannot pass.
    return count > 0 ? 0 : 1;
}
