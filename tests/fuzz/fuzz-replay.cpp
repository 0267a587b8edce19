// The main of a fuzz target outside libFuzzer: runs the target once on every
// file named on the command line and every file in every directory named, in
// name order, with the tools' report output sent to /dev/null (their errors
// stay on standard error, beside any sanitizer report). A crash fails the
// run; the name of each input is printed before it runs, so the failing one
// is the last name printed.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace
{

std::vector<std::string> inputs_of(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode)) return {path};
    std::vector<std::string> files;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string full = path + "/" + name;
            if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(full);
        }
        closedir(d);
    }
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::vector<std::string> found = inputs_of(argv[i]);
        if (found.empty()) fprintf(stderr, "note: no inputs in %s\n", argv[i]);
        files.insert(files.end(), found.begin(), found.end());
    }
    const int saved_out = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved_out < 0 || null_fd < 0) return 1;
    for (const std::string &file : files) {
        std::ifstream f(file, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        fprintf(stderr, "running %s\n", file.c_str());
        fflush(stdout);
        dup2(null_fd, 1);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
        fflush(stdout);
        dup2(saved_out, 1);
    }
    printf("%zu inputs ran\n", files.size());
    return 0;
}
