#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "RevocationLists.h"
#include "dornek/sec/crypto/OpenSslHandles.h"
#include "dornek/sec/kapsa/AuxiliaryData.h"
#include "dornek/sec/kapsa/KapsaResult.h"
#include "dornek/sec/kapsa/SignedContainer.h"

namespace dornek::sec::kapsa::detail {

// The OpenSSL owners are the crypto library's.
using crypto::Asn1ObjectPtr;
using crypto::Asn1StringPtr;
using crypto::Asn1TimePtr;
using crypto::BioPtr;
using crypto::CmsPtr;
using crypto::CrlStackPtr;
using crypto::EkuPtr;
using crypto::EvpPkeyPtr;
using crypto::StoreCtxPtr;
using crypto::StorePtr;
using crypto::X509Ptr;
using crypto::X509StackPtr;

// The key and certificates that sign a container: the signer certificate and the
// intermediates that lead to the root (never the root itself, which the verifier holds).
struct SigningMaterial {
    EvpPkeyPtr key;
    X509Ptr signer;
    X509StackPtr intermediates;
};

struct VerificationPolicy {
    X509* root{nullptr};          // the only trust anchor
    bool checkRevocation{false};  // consult the store's lists and those the container carries
    const StoreRevocationLists* storeLists{nullptr};
    // What a certificate of the chain whose issuer has no list gets.
    RevocationPolicy revocationPolicy{RevocationPolicy::eSoft};
    // Told once per container why its chain was accepted without a list for every issuer (soft
    // policy).
    const RevocationWarningSink* warn{nullptr};
    const char* requiredExtendedKeyUsage{nullptr};  // dotted OID the signer must carry, or none
    // Seconds since the Unix epoch at which certificates and lists are judged; the system
    // clock when absent.
    std::optional<std::int64_t> verificationTime;
};

// CMS SignedData (DER), payload attached as id-data, one signer, SHA-256, the header as
// signed attributes (signingTime and our own attributes for the non-empty other fields).
[[nodiscard]] KapsaResult<std::vector<unsigned char>> SignContainer(const SigningMaterial& material,
                                                                    const std::vector<unsigned char>& payload,
                                                                    const AuxiliaryData& aux);

// Checks structure, signer chain (at the policy's time), revocation and usage as the policy
// says, then the signature and payload digest; fills `aux` and returns the payload only when
// everything holds. `aux` is left untouched on failure.
[[nodiscard]] KapsaResult<std::vector<unsigned char>> VerifyContainer(const unsigned char* data, std::size_t size,
                                                                      const VerificationPolicy& policy,
                                                                      AuxiliaryData& aux);

}  // namespace dornek::sec::kapsa::detail
