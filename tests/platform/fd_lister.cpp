// A stand-in for the desktop's opener: writes what it was started with to the file that
// TESSAVINBUNDLE_FD_LIST names, then exits with 0. First line: the descriptors it holds, as
// /proc/self/fd lists them; second: "leader" when it leads a session of its own, else "member";
// then each argument on a line of its own. The file appears whole (written aside, then renamed).
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <cstdio>
#include <dirent.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* out = std::getenv("TESSAVINBUNDLE_FD_LIST");
    if (!out)
        return 2;
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return 3;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const int fd = std::atoi(entry->d_name);
        // The listing's own descriptor is not one it was started with.
        if (fd != ::dirfd(dir))
            fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());

    std::string text;
    for (size_t i = 0; i < fds.size(); ++i)
        text += (i ? " " : "") + std::to_string(fds[i]);
    text += ::getsid(0) == ::getpid() ? "\nleader\n" : "\nmember\n";
    for (int i = 1; i < argc; ++i)
        text += std::string(argv[i]) + '\n';
    const std::string part = std::string(out) + ".part";
    {
        std::ofstream file(part, std::ios::binary);
        file << text;
        if (!file.flush())
            return 4;
    }
    return std::rename(part.c_str(), out) == 0 ? 0 : 5;
}
