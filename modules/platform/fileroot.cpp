/*
 * Holds one process-wide prefix that fixed absolute paths are appended to.
 */
#include "platform/fileroot.h"

namespace {
std::string s_root;
}

void fileroot_set(std::string root)
{
    // "/tmp/x/" plus "/etc" gives "/tmp/x/etc"; a bare "/" becomes "".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root == "/")
        root.clear();
    s_root = std::move(root);
}

const std::string& fileroot_get() { return s_root; }

std::string root_path(std::string_view absolute)
{
    std::string out = s_root;
    out.append(absolute);
    return out;
}
