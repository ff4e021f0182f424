// Runs a fuzz target once over saved inputs, for compilers without libFuzzer:
// each argument is a file or a folder of files (names starting with '.' are
// skipped), and every file is handed to LLVMFuzzerTestOneInput in a block of
// exactly its size. A broken invariant aborts inside the target; an argument
// that cannot be read, or a folder without inputs, fails the run.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "replay: cannot open %s\n", path);
        return -1;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    int failed = ferror(f);
    fclose(f);
    if (failed) {
        fprintf(stderr, "replay: cannot read %s\n", path);
        return -1;
    }
    // A block of exactly the input's size, so that a sanitizer sees any
    // read past its end.
    uint8_t *data = static_cast<uint8_t *>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (data == nullptr) return -1;
    if (!bytes.empty()) memcpy(data, bytes.data(), bytes.size());
    // Named first, so that the input behind a crash is known.
    fprintf(stderr, "replay: %s (%zu bytes)\n", path, bytes.size());
    LLVMFuzzerTestOneInput(data, bytes.size());
    free(data);
    return 0;
}

// The files of a folder in name order; -1 when it cannot be read.
static int folder_files(const char *path, std::vector<std::string> *files) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (entry->d_name[0] == '.') continue;
        files->push_back(std::string(path) + "/" + entry->d_name);
    }
    closedir(dir);
    std::sort(files->begin(), files->end());
    return 0;
}

int main(int argc, char **argv) {
    int replayed = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            fprintf(stderr, "replay: no such file or folder: %s\n", argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            if (replay_file(argv[i]) != 0) return 1;
            replayed++;
            continue;
        }
        std::vector<std::string> files;
        if (folder_files(argv[i], &files) != 0 || files.empty()) {
            fprintf(stderr, "replay: no inputs in %s\n", argv[i]);
            return 1;
        }
        for (const std::string &file : files) {
            if (replay_file(file.c_str()) != 0) return 1;
            replayed++;
        }
    }
    if (replayed == 0) {
        fprintf(stderr, "usage: %s FILE-OR-FOLDER...\n", argv[0]);
        return 1;
    }
    printf("replayed %d inputs without a finding\n", replayed);
    return 0;
}
