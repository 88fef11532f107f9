#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dornek/sec/crypto/OpenSslHandles.h"
#include "dornek/sec/kapsa/KapsaResult.h"
#include "dornek/sec/kapsa/SignedContainer.h"

// The revocation lists of the ZEPH store, parsed and indexed once per change of their files,
// and the revocation check of a verified chain against them. OpenSSL's own CRL check verifies
// every list's signature again on each chain it checks (a 100,000-entry list costs about
// 30 ms every time); here a list is verified once per issuer certificate it meets and its
// entries are sorted once, so a check costs a few binary searches.
namespace dornek::sec::kapsa::detail {

// One list of a store file. Whether it is the list of a given issuer certificate (signed by its
// key, naming it as authority where it names one) is decided once per certificate and kept.
class StoreRevocationList {
public:
    StoreRevocationList(std::string file, crypto::CrlPtr crl);

    const std::string& File() const { return file_; }
    X509_CRL* Crl() const { return crl_.get(); }
    // Empty when `issuer` issued this list, otherwise why not. Thread-safe.
    std::string IssuedBy(X509* issuer) const;

private:
    std::string file_;
    crypto::CrlPtr crl_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::string> verdicts_;  // issuer certificate digest -> reason
};

// What one revocation list file of the store gave: its lists, or why it cannot be used.
struct RevocationListFile {
    std::string name;
    std::string unusable;  // the reason when the file cannot be used; it then refuses every container
    std::vector<std::shared_ptr<const StoreRevocationList>> lists;
};

// The lists of a file's content: PEM with one or more lists, or one DER list. Empty,
// truncated or damaged content, no list at all, or a list with a critical extension (delta and
// partitioned lists are not supported) make the file unusable.
[[nodiscard]] RevocationListFile ParseRevocationListFile(std::string name, const std::vector<unsigned char>& content);

// Every revocation list file of the store.
struct StoreRevocationLists {
    std::vector<std::shared_ptr<const RevocationListFile>> files;
};

// Revocation of every certificate of a verified `chain` (signer first, the root last) at
// `time`, against the store's lists and the lists the container carried (`carried`, may be
// null). Refused with eRevocationListUnusable when a store file is unusable, or when a list
// that names a certificate's issuer is not that issuer's, or not valid at `time`; with
// eSignerRevoked when a list of its issuer names a certificate (an outdated list too). A
// certificate whose issuer has no list at all is a gap: the strict policy refuses it with
// eRevocationUnknown, the soft one returns the gaps (one text per certificate) for a warning.
[[nodiscard]] KapsaResult<std::vector<std::string>> CheckRevocation(STACK_OF(X509) * chain,
                                                                    const StoreRevocationLists& store,
                                                                    STACK_OF(X509_CRL) * carried, std::int64_t time,
                                                                    RevocationPolicy policy);

}  // namespace dornek::sec::kapsa::detail
