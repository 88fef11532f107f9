/*
 * Turns the bytes of a revocation list file into indexed lists and judges a certificate chain
 * against them. ParseRevocationListFile reads PEM or DER, screens each list and returns either all
 * lists of the file or a reason and none of them. CheckRevocation walks the chain from the signer
 * up and, for each certificate, takes the lists whose issuer name matches, first the store's and
 * then the container's. A matching list must prove to be the issuer's own before its entries
 * count, and a certificate left without a usable list ends up as a gap for the policy to decide.
 */
#include "RevocationLists.h"

#include <openssl/pem.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <utility>

namespace dornek::sec::kapsa::detail {
namespace {

using crypto::BioPtr;
using crypto::CrlPtr;

// Longer names are cut at 255 characters, which is acceptable because the text goes into messages;
// the matching of issuers uses X509_NAME_cmp instead.
std::string NameText(const X509_NAME* name) {
    char buffer[256];
    return X509_NAME_oneline(name, buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string("?");
}

std::string TimeText(const ASN1_TIME* time) {
    const BioPtr bio(BIO_new(BIO_s_mem()));
    char* data = nullptr;
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) {
        return "?";
    }
    // The pointer leads into the BIO's own buffer, which has no terminating zero, so the text is
    // copied by its length while the BIO is still alive.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string("?");
}

template <typename T>
KapsaResult<T> Fail(KAPSAResultCode code, std::string message) {
    return KapsaResult<T>::Error(code, std::move(message));
}

// PEM may follow other text (`openssl crl -text` writes the list's fields first).
bool LooksLikePem(const std::vector<unsigned char>& content) {
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    return text.find("-----BEGIN ") != std::string_view::npos;
}

// Why the list cannot be used whatever it is met with, or empty.
std::string UnusableList(X509_CRL* crl) {
    for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
        // A critical extension changes how a list must be read, so ignoring it could give a wrong
        // answer: a delta list holds just the changes since a base list, and a certificate missing
        // from it may still be revoked.
        if (X509_EXTENSION_get_critical(X509_CRL_get_ext(crl, i)) != 0) {
            return "a list carries a critical extension this service does not handle (delta and partitioned lists "
                   "are not supported)";
        }
    }
    // NotValidAt hands this time to X509_cmp_time without a null check, so a list without it has
    // to be stopped here. A missing next update is allowed and handled there.
    if (X509_CRL_get0_lastUpdate(crl) == nullptr) {
        return "a list has no this-update time";
    }
    return {};
}

// Sorts the entries by serial number now, once, instead of at the first look-up.
void IndexEntries(X509_CRL* crl) {
    // The look-up is made for its side effect, as OpenSSL sorts the entries on the first search by
    // serial. Which serial is sought and whether it is found do not matter; if the integer cannot
    // be made, the sort just happens later.
    crypto::Asn1StringPtr zero(ASN1_INTEGER_new());
    X509_REVOKED* entry = nullptr;
    if (zero && ASN1_INTEGER_set(zero.get(), 0) == 1) {
        (void)X509_CRL_get0_by_serial(crl, &entry, zero.get());
    }
    ERR_clear_error();
}

RevocationListFile Unusable(RevocationListFile file, std::string reason) {
    // Lists already accepted are dropped too: if the third list of a file fails, the first two do
    // not stay in use.
    file.lists.clear();
    file.unusable = std::move(reason);
    return file;
}

std::vector<CrlPtr> ReadPem(const std::vector<unsigned char>& content, std::string& reason) {
    std::vector<CrlPtr> crls;
    const BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) {
        reason = "out of memory";
        return {};
    }
    // An error left on this thread by an earlier call would otherwise be taken for the reason the
    // loop below stopped.
    ERR_clear_error();
    while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr)) {
        crls.emplace_back(crl);
    }
    // The end of the data reads as "no start line"; anything else is a damaged or cut-off list.
    const unsigned long error = ERR_peek_last_error();
    ERR_clear_error();
    // With two whole lists and a third cut off, the last error is not the missing start line, so
    // the reason reads "after 2 list(s)" and those two are not returned either.
    if (error != 0 && !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)) {
        reason = "truncated or damaged PEM after " + std::to_string(crls.size()) + " list(s)";
        return {};
    }
    if (crls.empty()) {
        reason = "holds no revocation list";
    }
    return crls;
}

std::vector<CrlPtr> ReadDer(const std::vector<unsigned char>& content, std::string& reason) {
    const unsigned char* cursor = content.data();
    CrlPtr crl(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(content.size())));
    ERR_clear_error();
    // d2i_X509_CRL moves the cursor past what it parsed. For 1000 bytes that hold a list of 990,
    // it stops 10 short of the end and the content is refused.
    if (!crl || cursor != content.data() + content.size()) {
        reason = crl ? "bytes after the DER list" : "neither PEM nor a complete DER list (truncated or damaged)";
        return {};
    }
    std::vector<CrlPtr> crls;
    crls.push_back(std::move(crl));
    return crls;
}

bool Revokes(X509_CRL* crl, X509* cert) {
    X509_REVOKED* entry = nullptr;
    // The entry's revocation date is not compared with anything, so an entry counts whatever time
    // the caller judges at.
    const bool revoked = X509_CRL_get0_by_cert(crl, &entry, cert) == 1;  // 2: removed from the list
    ERR_clear_error();
    return revoked;
}

// Why the list is not valid at `time`, or empty.
std::string NotValidAt(X509_CRL* crl, std::int64_t time) {
    time_t at = static_cast<time_t>(time);
    const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(crl);
    const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
    // X509_cmp_time gives 0 on error, -1 when the first time is earlier or equal, and 1 when it is
    // later. A list from 1000 to 2000 is therefore valid at 1000 and at 1999, but already past at
    // 2000. Without a next update the 1 stands for "not reached", so the list has no end.
    const int sinceThis = X509_cmp_time(thisUpdate, &at);
    const int untilNext = nextUpdate != nullptr ? X509_cmp_time(nextUpdate, &at) : 1;
    ERR_clear_error();
    if (sinceThis == 0 || untilNext == 0) {
        return "its update times cannot be read";
    }
    if (sinceThis > 0) {
        return "not valid before its this update " + TimeText(thisUpdate) + " at the verification time";
    }
    if (untilNext < 0) {
        return "past its next update " + TimeText(nextUpdate) + " at the verification time";
    }
    return {};
}

// A list the container carried: verified here for each use (such lists are few and small).
std::string CarriedListIssuedBy(X509_CRL* crl, X509* issuer) {
    crypto::OpenSslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free> authority(
        static_cast<AUTHORITY_KEYID*>(X509_CRL_get_ext_d2i(crl, NID_authority_key_identifier, nullptr, nullptr)));
    std::string reason;
    // The name match made by the caller is not enough, since two CAs can share a name. The key
    // identifier tells them apart with a clear reason and without a signature check; when the list
    // has none, the signature alone decides.
    if (authority && X509_check_akid(issuer, authority.get()) != X509_V_OK) {
        reason = "made by another CA of that name (its authority key identifier is not the issuer's)";
    } else if (X509_CRL_verify(crl, X509_get0_pubkey(issuer)) != 1) {
        reason = "its signature does not verify under the issuer's key";
    }
    ERR_clear_error();
    return reason;
}

std::string Where(const StoreRevocationList& list) {
    return "revocation list file " + list.File() + " (issuer " + NameText(X509_CRL_get_issuer(list.Crl())) + ")";
}

}  // namespace

StoreRevocationList::StoreRevocationList(std::string file, CrlPtr crl) : file_(std::move(file)), crl_(std::move(crl)) {}

std::string StoreRevocationList::IssuedBy(X509* issuer) const {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest identifies the certificate by content, so the same issuer loaded again as another
    // X509 object finds the verdict already made.
    if (X509_digest(issuer, EVP_sha256(), digest, &length) != 1) {
        ERR_clear_error();
        return "cannot identify the issuer certificate";
    }
    const std::string key(reinterpret_cast<const char*>(digest), length);
    // The lock is held through the verification as well, so threads that meet a new issuer
    // together verify once and the others read the result. Refusals are kept like acceptances.
    std::lock_guard lock(mutex_);
    const auto known = verdicts_.find(key);
    if (known != verdicts_.end()) {
        return known->second;
    }
    return verdicts_.emplace(key, CarriedListIssuedBy(crl_.get(), issuer)).first->second;
}

RevocationListFile ParseRevocationListFile(std::string name, const std::vector<unsigned char>& content) {
    RevocationListFile file;
    file.name = std::move(name);
    if (content.empty()) {
        return Unusable(std::move(file), "the file is empty");
    }
    std::string reason;
    std::vector<CrlPtr> crls = LooksLikePem(content) ? ReadPem(content, reason) : ReadDer(content, reason);
    if (!reason.empty()) {
        return Unusable(std::move(file), reason);
    }
    for (auto& crl : crls) {
        reason = UnusableList(crl.get());
        if (!reason.empty()) {
            return Unusable(std::move(file), reason);
        }
        // Must come before the list is shared as const: at this point no other thread can see it
        // while its entries are reordered.
        IndexEntries(crl.get());
        file.lists.push_back(std::make_shared<const StoreRevocationList>(file.name, std::move(crl)));
    }
    return file;
}

KapsaResult<std::vector<std::string>> CheckRevocation(STACK_OF(X509) * chain, const StoreRevocationLists& store,
                                                      STACK_OF(X509_CRL) * carried, std::int64_t time,
                                                      RevocationPolicy policy) {
    using R = std::vector<std::string>;
    // Checked before the chain is looked at, because an unusable file might have held the entry
    // that revokes one of these certificates.
    for (const auto& file : store.files) {
        if (!file->unusable.empty()) {
            return Fail<R>(KAPSAResultCode::eRevocationListUnusable,
                           "revocation list file " + file->name + " is unusable: " + file->unusable);
        }
    }
    std::vector<std::string> gaps;
    const int count = sk_X509_num(chain);
    for (int i = 0; i < count; ++i) {
        X509* cert = sk_X509_value(chain, i);
        // In a chain of signer, intermediate and root, the signer is matched with the
        // intermediate, the intermediate with the root, and the root with itself. One list of the
        // root thus covers the last two.
        X509* issuer = i + 1 < count ? sk_X509_value(chain, i + 1) : cert;  // the root issued itself
        const X509_NAME* issuerName = X509_get_issuer_name(cert);
        const std::string subject = NameText(X509_get_subject_name(cert));
        bool covered = false;
        for (const auto& file : store.files) {
            for (const auto& list : file->lists) {
                if (X509_NAME_cmp(X509_CRL_get_issuer(list->Crl()), issuerName) != 0) {
                    continue;
                }
                // Comes before the entries are read, so that a list made by someone else under the
                // issuer's name cannot revoke a certificate or count as cover.
                const std::string notIssued = list->IssuedBy(issuer);
                if (!notIssued.empty()) {
                    return Fail<R>(KAPSAResultCode::eRevocationListUnusable,
                                   Where(*list) + " is unusable: " + notIssued);
                }
                // Comes before the time check on purpose: with the order swapped, an outdated list
                // that names the certificate would give eRevocationListUnusable instead of
                // eSignerRevoked.
                if (Revokes(list->Crl(), cert)) {
                    return Fail<R>(KAPSAResultCode::eSignerRevoked,
                                   "signer certificate: certificate revoked: " + subject + " in " + Where(*list));
                }
                const std::string outdated = NotValidAt(list->Crl(), time);
                if (!outdated.empty()) {
                    return Fail<R>(KAPSAResultCode::eRevocationListUnusable,
                                   Where(*list) + " is unusable: " + outdated);
                }
                covered = true;
            }
        }
        for (int c = 0; carried != nullptr && c < sk_X509_CRL_num(carried); ++c) {
            X509_CRL* crl = sk_X509_CRL_value(carried, c);
            if (X509_NAME_cmp(X509_CRL_get_issuer(crl), issuerName) != 0) {
                continue;
            }
            const std::string notIssued = CarriedListIssuedBy(crl, issuer);
            if (!notIssued.empty()) {
                return Fail<R>(KAPSAResultCode::eSignerNotTrusted,
                               "signer certificate: a revocation list the container carries is " + notIssued);
            }
            if (Revokes(crl, cert)) {
                return Fail<R>(KAPSAResultCode::eSignerRevoked, "signer certificate: certificate revoked: " + subject +
                                                                    " in a list the container carries");
            }
            // Unlike a store list, a carried list outside its validity does not refuse the
            // container; it merely gives no cover, and the certificate may still be covered by
            // another list.
            covered = covered || NotValidAt(crl, time).empty();
        }
        if (!covered) {
            gaps.push_back("no revocation list of " + NameText(issuerName) + " for " + subject);
        }
    }
    if (!gaps.empty() && policy == RevocationPolicy::eStrict) {
        // Only the first gap, the one nearest the signer, goes into the message; the soft policy
        // hands back all of them.
        return Fail<R>(KAPSAResultCode::eRevocationUnknown, "signer certificate: " + gaps.front());
    }
    return gaps;
}

}  // namespace dornek::sec::kapsa::detail
