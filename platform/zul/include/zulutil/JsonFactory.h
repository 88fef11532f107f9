#pragma once

#include <memory>
#include <string>

#include "zulutil/JsonObject.h"

namespace zulutil {

// Parses and creates JSON values. Parse errors and a top level of the wrong kind throw
// the JSON library's exception (a std::exception).
class JsonFactory {
public:
    static std::shared_ptr<JsonObject> createObject();
    static std::shared_ptr<JsonArray> createArray();
    static std::shared_ptr<JsonObject> parseObject(const std::string& text);
    static std::shared_ptr<JsonArray> parseArray(const std::string& text);
};

}  // namespace zulutil
