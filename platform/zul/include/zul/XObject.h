#pragma once

#include <memory>
#include <string>

#include "zulutil/JsonFactory.h"
#include "zulutil/JsonObject.h"

namespace zul {

// An element of a service resource, built from the JSON the service delivered.
class IXObject {
public:
    virtual void parseJson(const std::string& text) = 0;
    virtual ~IXObject() = default;
    virtual std::string getId() const = 0;
    virtual std::string getUri() const = 0;
    virtual std::string getName() const = 0;
    virtual void fillFromJson(const std::shared_ptr<zulutil::JsonObject>& json) = 0;
};

template <typename Descriptor>
class XObject : public IXObject {
public:
    XObject() = default;
    explicit XObject(Descriptor descriptor) : descriptor_(std::move(descriptor)) {}

    // Throws the JSON library's exception when the text is not a JSON object.
    void parseJson(const std::string& text) override { fillFromJson(zulutil::JsonFactory::parseObject(text)); }
    ~XObject() override = default;
    std::string getId() const override { return descriptor_.getId(); }
    std::string getUri() const override { return descriptor_.getUri(); }
    std::string getName() const override { return descriptor_.getName(); }

    // Keeps the JSON and takes "id", "name" and "uri" when they are strings.
    void fillFromJson(const std::shared_ptr<zulutil::JsonObject>& json) override {
        json_ = json;
        if (!json) {
            return;
        }
        if (json->isString("id")) {
            descriptor_.setId(json->getString("id"));
        }
        if (json->isString("name")) {
            descriptor_.setName(json->getString("name"));
        }
        if (json->isString("uri")) {
            descriptor_.setUri(json->getString("uri"));
        }
    }

    const Descriptor& getDescriptor() const { return descriptor_; }

    // A new object with a copy of the descriptor whose URI is `uri` and whose id is the
    // part after its last '/' or '\'.
    virtual std::shared_ptr<XObject<Descriptor>> copyWithIdFromUri(const std::string& uri) const {
        Descriptor copy = descriptor_;
        copy.setUri(uri);
        const auto slash = uri.find_last_of("/\\");
        copy.setId(slash == std::string::npos ? uri : uri.substr(slash + 1));
        return std::make_shared<XObject<Descriptor>>(std::move(copy));
    }

protected:
    Descriptor& descriptor() { return descriptor_; }
    const std::shared_ptr<zulutil::JsonObject>& json() const { return json_; }

private:
    std::shared_ptr<zulutil::JsonObject> json_;
    Descriptor descriptor_;
};

}  // namespace zul
