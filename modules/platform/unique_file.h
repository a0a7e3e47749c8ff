// Owners for stdio streams and directory streams, closed when the owner
// goes (the unique_fd of FILE* and DIR*).
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};

using unique_file = std::unique_ptr<FILE, file_closer>;
using unique_dir = std::unique_ptr<DIR, dir_closer>;
