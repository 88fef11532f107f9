#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dornek::sec::kapsa {

// What a container carries besides its payload, all of it covered by the signature.
// `timestamp` travels as the CMS signingTime (whole seconds since the Unix epoch); the other
// fields travel as signed attributes of their own and are omitted when empty.
struct AuxiliaryData {
    std::string firstText;
    std::int64_t timestamp{0};
    std::vector<unsigned char> auxBytes;
    std::string secondText;
};

}  // namespace dornek::sec::kapsa
