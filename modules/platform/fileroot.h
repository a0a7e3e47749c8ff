// Every fixed absolute path of the controller goes through here, so that a
// test or the demo can run the whole program inside a temporary tree.
#pragma once

#include <string>
#include <string_view>

// Sets the prefix ("" on the board). Called once at start-up, before any
// other thread exists.
void fileroot_set(std::string root);
const std::string& fileroot_get();

// "/home/orangepi/car/master" -> "<root>/home/orangepi/car/master".
std::string root_path(std::string_view absolute);
