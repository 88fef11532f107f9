#pragma once

namespace dornek::sec::kapsa {

// Object identifiers of the signed header attributes, under our own UUID arc
// (2.25.<UUID 4cfe3d0f-01d5-4dad-a219-c37c13c858f4 as an integer>).
inline constexpr const char* kOidArc = "2.25.102341409497697066058782756178024225012";
inline constexpr const char* kOidFirstText = "2.25.102341409497697066058782756178024225012.1.1";   // UTF8String
inline constexpr const char* kOidAuxBytes = "2.25.102341409497697066058782756178024225012.1.2";    // OCTET STRING
inline constexpr const char* kOidSecondText = "2.25.102341409497697066058782756178024225012.1.3";  // UTF8String

// Largest container the decoder looks at; anything bigger is refused before parsing.
inline constexpr unsigned long kMaxContainerBytes = 1024UL * 1024UL;

}  // namespace dornek::sec::kapsa
