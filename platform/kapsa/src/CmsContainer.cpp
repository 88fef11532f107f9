/*
 * Builds and checks signed CMS containers with OpenSSL. SignContainer collects the certificates,
 * adds a single signer with its signed attributes and finishes the signature last, because the
 * signature covers those attributes. VerifyContainer goes the other way in stages: size and
 * structure, signature, payload digest, certificate chain with revocation and usage, then the
 * header attributes. Each stage stops at its first failure with its own result code. The caller's
 * AuxiliaryData is written after the last check. Certificates may come from the process-wide
 * parsed cache, in which case they travel beside the CMS structure as `carried` rather than inside
 * it.
 */
#include "CmsContainer.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <optional>
#include <string>

#include "CarriedCertificates.h"
#include "dornek/sec/kapsa/KapsaOids.h"

namespace dornek::sec::kapsa::detail {
namespace {

using Bytes = std::vector<unsigned char>;

// The text of the most recent OpenSSL error, or `fallback`; clears the error queue so one
// failure never leaks into the next call's diagnosis.
std::string OpenSslReason(const std::string& fallback) {
    // Peeks at the newest entry instead of popping the oldest, since the last error is closest to
    // the failing call. The result starts with `fallback` in either case; OpenSSL's text is
    // appended after a colon when there is one.
    const unsigned long code = ERR_peek_last_error();
    std::string text = fallback;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// T has to be named by the caller, as it cannot be deduced from the arguments; it is the object
// type the calling function would have returned on success.
template <typename T>
KapsaResult<T> Fail(KAPSAResultCode code, const std::string& message) {
    return KapsaResult<T>::Error(code, message);
}

// The 1 makes OpenSSL accept dotted numbers alone, not short or long names. The result is null
// when the text does not parse or memory runs out, so each caller tests it before use.
Asn1ObjectPtr OidObject(const char* oid) { return Asn1ObjectPtr(OBJ_txt2obj(oid, 1)); }

bool AddStringAttribute(CMS_SignerInfo* si, const char* oid, int type, const unsigned char* data, std::size_t size) {
    // OpenSSL takes the length as an int and gives -1 a special meaning (the data is then an ASN.1
    // object, not raw bytes), so a size that does not fit must not reach the cast.
    if (size > static_cast<std::size_t>(INT_MAX)) {
        return false;
    }
    const Asn1ObjectPtr object = OidObject(oid);
    return object && CMS_signed_add1_attr_by_OBJ(si, object.get(), type, data, static_cast<int>(size)) == 1;
}

// Relies on the flag OpenSSL derives while reading the extensions; no signature is checked here.
// It decides which certificates travel in a container, not which ones are trusted.
bool IsSelfSigned(X509* cert) { return (X509_get_extension_flags(cert) & EXFLAG_SS) != 0; }

// Seconds since the Unix epoch of an ASN.1 time, through the day/second difference so that
// times before 1970 and after 2038 come out right.
std::optional<std::int64_t> AsnTimeToUnix(const ASN1_TIME* time) {
    const Asn1TimePtr epoch(ASN1_TIME_set(nullptr, 0));
    int days = 0;
    int secs = 0;
    if (!epoch || ASN1_TIME_diff(&days, &secs, epoch.get(), time) != 1) {
        return std::nullopt;
    }
    // Days and seconds come back with the same sign, so a plain sum works on both sides of 1970.
    // 1970-01-03 01:00:00 gives 2 days and 3600 s, thus 176400; 1969-12-30 23:00:00 gives -1 day
    // and -3600 s, thus -90000.
    return static_cast<std::int64_t>(days) * 86400 + secs;
}

// Index of the single signed attribute with this object, -1 when absent, -2 when repeated
// or not holding exactly one value.
int SingleAttribute(CMS_SignerInfo* si, const ASN1_OBJECT* object) {
    const int index = CMS_signed_get_attr_by_OBJ(si, object, -1);
    if (index < 0) {
        return -1;
    }
    // The search resumes after `index`, so any hit is a second attribute with the same object.
    // With matches at positions 2 and 4, the first call returns 2, this one returns 4, and the
    // result is -2.
    if (CMS_signed_get_attr_by_OBJ(si, object, index) >= 0) {
        return -2;
    }
    if (X509_ATTRIBUTE_count(CMS_signed_get_attr(si, index)) != 1) {
        return -2;
    }
    return index;
}

// Reads an optional string-valued header attribute: empty when absent, an error when
// present but malformed or repeated.
KapsaResult<Bytes> ReadStringAttribute(CMS_SignerInfo* si, const char* oid, int type) {
    const auto malformed = [] {
        return Fail<Bytes>(KAPSAResultCode::eAttributeInvalid, "a header attribute is malformed or repeated");
    };
    const Asn1ObjectPtr object = OidObject(oid);
    if (!object) {
        return malformed();
    }
    const int index = SingleAttribute(si, object.get());
    // Absent is a normal case: SignContainer leaves out empty fields, so an empty result here
    // restores what the signer was given. The other negative value, -2, is an error and is handled
    // next.
    if (index == -1) {
        return Bytes{};
    }
    if (index < 0) {
        return malformed();
    }
    const ASN1_TYPE* any = X509_ATTRIBUTE_get0_type(CMS_signed_get_attr(si, index), 0);
    // The type must match before the value is read as a string, because ASN1_TYPE is a union and
    // some types, such as BOOLEAN, hold no string pointer in it.
    if (any == nullptr || ASN1_TYPE_get(any) != type) {
        return malformed();
    }
    const ASN1_STRING* text = any->value.asn1_string;
    const unsigned char* bytes = ASN1_STRING_get0_data(text);
    return Bytes(bytes, bytes + ASN1_STRING_length(text));
}

// Unlike the optional header attributes, signingTime is required, so absence has a result code of
// its own, while a repeated or unreadable one counts as an invalid attribute.
KapsaResult<std::int64_t> ReadSigningTime(CMS_SignerInfo* si) {
    const int index = CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, -1);
    if (index < 0) {
        return Fail<std::int64_t>(KAPSAResultCode::eSigningTimeMissing, "container has no signingTime attribute");
    }
    X509_ATTRIBUTE* attribute = CMS_signed_get_attr(si, index);
    if (CMS_signed_get_attr_by_NID(si, NID_pkcs9_signingTime, index) >= 0 || X509_ATTRIBUTE_count(attribute) != 1) {
        return Fail<std::int64_t>(KAPSAResultCode::eAttributeInvalid, "signingTime attribute is repeated");
    }
    const ASN1_TYPE* any = X509_ATTRIBUTE_get0_type(attribute, 0);
    const int type = any != nullptr ? ASN1_TYPE_get(any) : -1;
    // Both forms must be accepted: by CMS rules, dates from 1950 to 2049 are written as UTCTime
    // and others as GeneralizedTime.
    if (type != V_ASN1_UTCTIME && type != V_ASN1_GENERALIZEDTIME) {
        return Fail<std::int64_t>(KAPSAResultCode::eAttributeInvalid, "signingTime is not a time");
    }
    const ASN1_TIME* time = any->value.asn1_string;
    // The syntax is checked before the conversion, so AsnTimeToUnix gets only well-formed times. A
    // failure of either step leaves `seconds` empty and takes the same error path.
    const auto seconds = ASN1_TIME_check(time) == 1 ? AsnTimeToUnix(time) : std::nullopt;
    if (!seconds) {
        ERR_clear_error();
        return Fail<std::int64_t>(KAPSAResultCode::eAttributeInvalid, "signingTime is not a valid time");
    }
    return *seconds;
}

// Looks for exactly this identifier; a certificate that lists anyExtendedKeyUsage instead does not
// match. A missing or undecodable extension gives null usages and therefore false.
bool HasExtendedKeyUsage(X509* cert, const char* oid) {
    const Asn1ObjectPtr wanted = OidObject(oid);
    const EkuPtr usages(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    if (!wanted || !usages) {
        return false;
    }
    for (int i = 0; i < sk_ASN1_OBJECT_num(usages.get()); ++i) {
        if (OBJ_cmp(sk_ASN1_OBJECT_value(usages.get(), i), wanted.get()) == 0) {
            return true;
        }
    }
    return false;
}

// `carried`: the container's certificates when they were parsed apart from it, else null.
KapsaResult<bool> VerifySignerChain(CMS_ContentInfo* cms, X509* signer, STACK_OF(X509) * carried,
                                    const VerificationPolicy& policy) {
    // The new store starts empty and receives just the policy's root, so no system CA can end a
    // chain. Adding the root takes a reference of its own, and the policy keeps its own.
    const StorePtr store(X509_STORE_new());
    const StoreCtxPtr ctx(X509_STORE_CTX_new());
    if (!store || !ctx || X509_STORE_add_cert(store.get(), policy.root) != 1) {
        return Fail<bool>(KAPSAResultCode::eInternalError, OpenSslReason("cannot set up chain verification"));
    }
    // CMS_get1_certs returns a new stack that must be freed, hence the owner. Either source is
    // handed over as untrusted: these certificates can fill in the path to the root but cannot
    // anchor it.
    const X509StackPtr own(carried == nullptr ? CMS_get1_certs(cms) : nullptr);
    if (X509_STORE_CTX_init(ctx.get(), store.get(), signer, carried != nullptr ? carried : own.get()) != 1) {
        return Fail<bool>(KAPSAResultCode::eInternalError, OpenSslReason("cannot set up chain verification"));
    }
    // Without a given time OpenSSL judges validity by the system clock.
    if (policy.verificationTime) {
        X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(*policy.verificationTime));
    }
    if (X509_verify_cert(ctx.get()) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx.get());
        ERR_clear_error();
        const std::string reason = std::string("signer certificate: ") + X509_verify_cert_error_string(error);
        // Time errors are kept apart because they can come from a wrong clock or an overdue
        // renewal; any other chain error, such as a missing issuer, means the signer is not
        // trusted.
        switch (error) {
            case X509_V_ERR_CERT_HAS_EXPIRED:
            case X509_V_ERR_CERT_NOT_YET_VALID:
                return Fail<bool>(KAPSAResultCode::eSignerNotValidNow, reason);
            default:
                return Fail<bool>(KAPSAResultCode::eSignerNotTrusted, reason);
        }
    }
    // Revocation on the chain OpenSSL built: against the store's lists, parsed and verified once
    // per change (not OpenSSL's CRL check, which verifies every list again on every chain), and
    // the lists the container carries, which can only add to them.
    std::vector<std::string> gaps;
    if (policy.checkRevocation) {
        static const StoreRevocationLists kNoLists;
        const CrlStackPtr carriedLists(CMS_get1_crls(cms));
        const std::int64_t time =
            policy.verificationTime ? *policy.verificationTime : static_cast<std::int64_t>(std::time(nullptr));
        auto checked = CheckRevocation(X509_STORE_CTX_get0_chain(ctx.get()),
                                       policy.storeLists != nullptr ? *policy.storeLists : kNoLists, carriedLists.get(),
                                       time, policy.revocationPolicy);
        if (checked.isError()) {
            return checked.getError();
        }
        // Gaps are no refusal: they are texts for the warning further down, held back until the
        // usage checks have passed, so that a signer refused there causes no warning.
        gaps = checked.takeObject();
    }
    // A signer certificate restricted to other uses must not sign.
    const std::uint32_t keyUsage = X509_get_key_usage(signer);
    // OpenSSL reports all bits set when the certificate has no key usage extension, so an
    // unrestricted certificate passes. If the extension is present, one of the two bits is enough.
    if ((keyUsage & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) == 0) {
        return Fail<bool>(KAPSAResultCode::eSignerNotTrusted, "signer certificate does not allow digital signatures");
    }
    if (policy.requiredExtendedKeyUsage != nullptr && !HasExtendedKeyUsage(signer, policy.requiredExtendedKeyUsage)) {
        return Fail<bool>(
            KAPSAResultCode::eSignerNotTrusted,
            std::string("signer certificate lacks the required extended key usage ") + policy.requiredExtendedKeyUsage);
    }
    // Two tests are needed: the pointer may be null, and the std::function it points to may hold
    // no target, in which case calling it would throw.
    if (!gaps.empty() && policy.warn != nullptr && *policy.warn) {
        std::string text = "accepted without current revocation information: ";
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            text += (i == 0 ? "" : "; ") + gaps[i];
        }
        (*policy.warn)(text);
    }
    return true;
}

// Wider than what SignContainer produces, which is SHA-256. An unknown algorithm maps to an
// undefined NID and is refused like SHA-1.
bool IsAcceptedDigest(const X509_ALGOR* digest) {
    const ASN1_OBJECT* object = nullptr;
    X509_ALGOR_get0(&object, nullptr, nullptr, digest);
    const int nid = OBJ_obj2nid(object);
    return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

// The container parsed without its certificate set, the certificates taken from the
// shared cache (see CarriedCertificates.h); null when the container does not split that
// way, and the ordinary parse decides.
CmsPtr ParseWithSharedCertificates(const unsigned char* data, std::size_t size, X509StackPtr& carried) {
    const auto split = SplitOffCertificates(std::span<const unsigned char>(data, size));
    if (!split) {
        return nullptr;
    }
    // A null stack means that one of the certificates did not parse; the CMS parse below is then
    // skipped and the function gives up.
    carried = SharedCarriedCertificates().Parse(split->certificates);
    const unsigned char* cursor = split->withoutCertificates.data();
    const unsigned char* const end = cursor + split->withoutCertificates.size();
    CmsPtr cms(carried ? d2i_CMS_ContentInfo(nullptr, &cursor, end - cursor) : nullptr);
    // The parser moves `cursor` past what it consumed, so anything short of `end` means leftover
    // bytes.
    if (!cms || cursor != end) {
        ERR_clear_error();
        // `carried` must be null whenever null is returned: the caller then parses the whole
        // container, and the later steps take a null `carried` to mean that the certificates are
        // inside the CMS structure.
        carried.reset();
        return nullptr;
    }
    return cms;
}

}  // namespace

// The material is only borrowed: certificates put into the container get references of their own.
// Any failure drops the half-built structure through its owning pointers.
KapsaResult<Bytes> SignContainer(const SigningMaterial& material, const Bytes& payload, const AuxiliaryData& aux) {
    using R = Bytes;
    if (!material.key || !material.signer) {
        return Fail<R>(KAPSAResultCode::eKeyNotAvailable, "no signing key or signer certificate");
    }
    // Also keeps the later cast of the payload size to int in range: the limit is 1048576, far
    // below INT_MAX.
    if (payload.size() > kMaxContainerBytes) {
        return Fail<R>(KAPSAResultCode::eInvalidArgument, "payload too large");
    }
    // Catches a key and certificate that do not belong together, for instance after only one of
    // them was replaced. Otherwise a container would be produced whose signature no verifier could
    // confirm.
    if (X509_check_private_key(material.signer.get(), material.key.get()) != 1) {
        return Fail<R>(KAPSAResultCode::eKeyNotAvailable,
                       OpenSslReason("signing key does not belong to the signer certificate"));
    }
    const Asn1TimePtr signingTime(ASN1_TIME_set(nullptr, static_cast<time_t>(aux.timestamp)));
    if (!signingTime) {
        return Fail<R>(KAPSAResultCode::eInvalidArgument,
                       OpenSslReason("header timestamp cannot be written as a time"));
    }

    // Only intermediates travel: a self-signed certificate (the root) is the verifier's own.
    const X509StackPtr chain(sk_X509_new_null());
    for (int i = 0; material.intermediates && i < sk_X509_num(material.intermediates.get()); ++i) {
        X509* cert = sk_X509_value(material.intermediates.get(), i);
        if (IsSelfSigned(cert)) {
            continue;
        }
        // The new stack holds its own reference to each certificate, so the count is raised before
        // the push; `material` keeps its references.
        if (!chain || X509_up_ref(cert) != 1 || sk_X509_push(chain.get(), cert) <= 0) {
            return Fail<R>(KAPSAResultCode::eInternalError, "cannot collect the certificate chain");
        }
    }

    static const unsigned char kNoBytes = 0;
    // An empty vector may have a null data pointer, which OpenSSL rejects, so a dummy byte with
    // length 0 stands in. The BIO reads the payload in place without copying it, so `payload` must
    // stay unchanged until CMS_final is done.
    const BioPtr in(BIO_new_mem_buf(payload.empty() ? &kNoBytes : payload.data(), static_cast<int>(payload.size())));
    // CMS_PARTIAL postpones the signature so that attributes can still be added. CMS_BINARY keeps
    // the payload byte for byte, without line-end translation. CMS_NOSMIMECAP leaves out the
    // S/MIME capabilities attribute.
    const unsigned int flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    CmsPtr cms(CMS_sign(nullptr, nullptr, chain.get(), nullptr, flags));
    if (!in || !cms) {
        return Fail<R>(KAPSAResultCode::eEncodingFailed, OpenSslReason("cannot start the container"));
    }
    // Also puts the signer's certificate into the container, as CMS_NOCERTS is not set. `si`
    // belongs to `cms` and must not be freed.
    CMS_SignerInfo* si = CMS_add1_signer(cms.get(), material.signer.get(), material.key.get(), EVP_sha256(), flags);
    if (si == nullptr) {
        return Fail<R>(KAPSAResultCode::eEncodingFailed, OpenSslReason("cannot add the signer"));
    }
    // signingTime set here is kept by OpenSSL instead of the current time.
    const bool attributesAdded =
        CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, signingTime->type, signingTime.get(), -1) == 1 &&
        (aux.firstText.empty() ||
         AddStringAttribute(si, kOidFirstText, V_ASN1_UTF8STRING,
                            reinterpret_cast<const unsigned char*>(aux.firstText.data()), aux.firstText.size())) &&
        (aux.auxBytes.empty() ||
         AddStringAttribute(si, kOidAuxBytes, V_ASN1_OCTET_STRING, aux.auxBytes.data(), aux.auxBytes.size())) &&
        (aux.secondText.empty() ||
         AddStringAttribute(si, kOidSecondText, V_ASN1_UTF8STRING,
                            reinterpret_cast<const unsigned char*>(aux.secondText.data()), aux.secondText.size()));
    // An empty field counts as success without adding anything. In the signingTime call, the
    // length -1 tells OpenSSL that the pointer is a finished ASN.1 object to copy, not raw bytes.
    if (!attributesAdded) {
        return Fail<R>(KAPSAResultCode::eEncodingFailed, OpenSslReason("cannot add the header attributes"));
    }
    // Reads the payload into the structure, adds its digest as a signed attribute and signs the
    // attribute set. An attribute added after this point would not be covered by the signature.
    if (CMS_final(cms.get(), in.get(), nullptr, CMS_BINARY) != 1) {
        return Fail<R>(KAPSAResultCode::eEncodingFailed, OpenSslReason("signing failed"));
    }
    // With a null pointer OpenSSL allocates the output buffer itself, so it has to be released
    // with OPENSSL_free once it is copied.
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0 || der == nullptr) {
        return Fail<R>(KAPSAResultCode::eEncodingFailed, OpenSslReason("cannot write the container"));
    }
    Bytes container(der, der + length);
    OPENSSL_free(der);
    return container;
}

KapsaResult<Bytes> VerifyContainer(const unsigned char* data, std::size_t size, const VerificationPolicy& policy,
                                   AuxiliaryData& aux) {
    using R = Bytes;
    // Errors left on this thread by earlier OpenSSL calls would otherwise show up in the reasons
    // given below.
    ERR_clear_error();
    if (policy.root == nullptr) {
        return Fail<R>(KAPSAResultCode::eCertificateNotAvailable, "no root certificate");
    }
    if (data == nullptr || size == 0) {
        return Fail<R>(KAPSAResultCode::eInvalidArgument, "empty container");
    }
    // Comes before any parsing, so oversized input costs nothing more. Exactly 1048576 bytes still
    // pass, 1048577 do not.
    if (size > kMaxContainerBytes) {
        return Fail<R>(KAPSAResultCode::eInvalidArgument,
                       "container larger than " + std::to_string(kMaxContainerBytes) + " bytes");
    }

    X509StackPtr carried;
    // From here on `carried` tells where the certificates are: non-null means beside `cms`, null
    // means inside it. A null `cms` is not yet a verdict, because the full parse below decides and
    // names the fault.
    CmsPtr cms = ParseWithSharedCertificates(data, size, carried);
    if (!cms) {
        const unsigned char* cursor = data;
        cms.reset(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(size)));
        if (!cms) {
            return Fail<R>(KAPSAResultCode::eMalformedContainer, OpenSslReason("not a DER encoded CMS structure"));
        }
        // A 900-byte structure in a 901-byte input leaves `cursor` at 900 and is refused, so extra
        // data cannot ride along unnoticed.
        if (cursor != data + size) {
            return Fail<R>(KAPSAResultCode::eMalformedContainer, "bytes after the CMS structure");
        }
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return Fail<R>(KAPSAResultCode::eUnsupportedContentType, "not CMS SignedData");
    }
    if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
        return Fail<R>(KAPSAResultCode::eUnsupportedContentType, "encapsulated content is not id-data");
    }
    ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
    // The outer pointer is null when this content type has no such field; the inner one is null
    // when the field exists but the payload was left out.
    if (content == nullptr || *content == nullptr) {
        return Fail<R>(KAPSAResultCode::eMissingContent, "no encapsulated payload (detached signature)");
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
        return Fail<R>(KAPSAResultCode::eSignerCountInvalid, "container must have exactly one signer");
    }
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
    X509_ALGOR* digest = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest, nullptr);
    if (digest == nullptr || !IsAcceptedDigest(digest)) {
        return Fail<R>(KAPSAResultCode::eUnsupportedAlgorithm, "digest algorithm is not SHA-256, SHA-384 or SHA-512");
    }
    // Without signed attributes there can be no signingTime, and the signature check below, which
    // works on those attributes, would have nothing to verify.
    if (CMS_signed_get_attr_count(si) <= 0) {
        return Fail<R>(KAPSAResultCode::eSigningTimeMissing, "container has no signed attributes");
    }

    // Ties the signer entry to the certificate it names, searched in `carried` and in the
    // structure itself. An error here is not final: the null test on `signer` that follows gives
    // the verdict.
    if (CMS_set1_signers_certs(cms.get(), carried.get(), 0) < 0) {
        ERR_clear_error();
    }
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
    if (signer == nullptr) {
        return Fail<R>(KAPSAResultCode::eSignerNotFound, "container carries no certificate for its signer");
    }

    // Signature over the signed attributes first, then the payload against their digest, so
    // that the two failures stay apart; the second step does not verify the signature again.
    if (CMS_SignerInfo_verify(si) != 1) {
        return Fail<R>(KAPSAResultCode::eSignatureInvalid, OpenSslReason("signature does not verify"));
    }
    // Receives the payload while CMS_verify digests it, so the bytes returned at the end are the
    // ones that were checked.
    const BioPtr out(BIO_new(BIO_s_mem()));
    if (!out) {
        return Fail<R>(KAPSAResultCode::eInternalError, "out of memory");
    }
    // Certificate checks are switched off here because VerifySignerChain does them next with finer
    // result codes; that is also why no trust store is passed.
    if (CMS_verify(cms.get(), carried.get(), nullptr, nullptr, out.get(),
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY | CMS_NO_ATTR_VERIFY) != 1) {
        return Fail<R>(KAPSAResultCode::eDigestMismatch, OpenSslReason("payload does not match the signed digest"));
    }

    // Up to here it is only shown that the holder of the carried certificate's key signed this
    // payload; whether that signer is acceptable is decided now.
    const KapsaResult<bool> trusted = VerifySignerChain(cms.get(), signer, carried.get(), policy);
    if (trusted.isError()) {
        return trusted.getError();
    }

    // The attributes are read into locals, each with its own error exit, and only after signature
    // and chain have passed, so their values come from an accepted signer.
    KapsaResult<std::int64_t> signingTime = ReadSigningTime(si);
    if (signingTime.isError()) {
        return signingTime.getError();
    }
    KapsaResult<Bytes> firstText = ReadStringAttribute(si, kOidFirstText, V_ASN1_UTF8STRING);
    if (firstText.isError()) {
        return firstText.getError();
    }
    KapsaResult<Bytes> auxBytes = ReadStringAttribute(si, kOidAuxBytes, V_ASN1_OCTET_STRING);
    if (auxBytes.isError()) {
        return auxBytes.getError();
    }
    KapsaResult<Bytes> secondText = ReadStringAttribute(si, kOidSecondText, V_ASN1_UTF8STRING);
    if (secondText.isError()) {
        return secondText.getError();
    }

    char* payloadData = nullptr;
    // The pointer leads into memory owned by `out`, so the bytes are copied before it goes away.
    // An empty payload gives size 0 and is a valid result, not an error.
    const long payloadSize = BIO_get_mem_data(out.get(), &payloadData);
    Bytes payload;
    if (payloadSize > 0 && payloadData != nullptr) {
        payload.assign(payloadData, payloadData + payloadSize);
    }
    // Nothing below can return an error any more, so a refused container leaves the caller's
    // earlier values in `aux` untouched.
    aux.firstText.assign(firstText.getObject().begin(), firstText.getObject().end());
    aux.timestamp = signingTime.getObject();
    aux.auxBytes = auxBytes.takeObject();
    aux.secondText.assign(secondText.getObject().begin(), secondText.getObject().end());
    return payload;
}

}  // namespace dornek::sec::kapsa::detail
