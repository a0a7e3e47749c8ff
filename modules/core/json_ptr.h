// Owner of a cJSON document: freed with cJSON_Delete when it goes.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

struct json_deleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;
