// The time service's answers (a GET body: one time object or an array of them) and its
// WebSocket pushes ({"subscriptionId": ..., "data": ...}), read the way the client reads them.
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "FuzzTarget.h"
#include "zulobjects_ZUL/AuthentictimeService/Time.h"
#include "zulutil/JsonFactory.h"
#include "zulutil/JsonObject.h"

namespace {

using zulobjects_ZUL::AuthentictimeService::Time;

// What the client takes from a delivered time: its type and Unix date, and the JSON it
// would log or store.
void Read(const std::shared_ptr<zulutil::JsonObject>& item) {
    const Time time(item);
    if (time.getType().isValid() && time.getUnixDate().isValid()) {
        (void)time.getType().getValue();
        (void)time.getUnixDate().getValue();
    }
    (void)time.getUnixDateAsString();
    (void)time.getYearAsString();
    (void)time.getDescriptor().getAsJson()->toString();
    (void)time.getDescriptor().getAsZULBody()->toString();
}

void ReadAll(const zulutil::JsonArray& array) {
    for (std::size_t i = 0; i < array.size(); ++i) {
        if (array.isObject(i)) {
            Read(array.getObject(i));
        }
    }
}

void ReadPush(const zulutil::JsonObject& message) {
    if (!message.isString("subscriptionId")) {
        return;
    }
    (void)message.getString("subscriptionId");
    if (message.isString("event")) {
        (void)message.getString("event");
    }
    if (message.isObject("data")) {
        Read(message.getObject("data"));
    } else if (message.isArray("data")) {
        ReadAll(*message.getArray("data"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    oska::fuzz::SilenceLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The parser reports malformed text by exceptions, which the client catches; anything
    // else (a crash, a sanitizer report) is a finding.
    try {
        const auto object = zulutil::JsonFactory::parseObject(text);
        Read(object);
        ReadPush(*object);
    } catch (const std::exception&) {}
    try {
        ReadAll(*zulutil::JsonFactory::parseArray(text));
    } catch (const std::exception&) {}
    return 0;
}
