/*
 * Reaches keys held in a TPM through OpenSSL's tpm2 provider. A key reference and the transmission
 * interface text are checked for form first, then a library context is looked up or made, and the
 * key is loaded in it through OSSL_STORE. Contexts are shared by the whole process, one for each
 * interface text, and are not freed once kept, because loaded keys go on referring to them.
 * TpmKeyProblem and TpmDecrypt load the key afresh on each call and then work in that same
 * context.
 */
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/store.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "dornek/sec/crypto/TpmKeyLoader.h"

namespace dornek::sec::crypto {
namespace {

constexpr std::size_t kMaxTctiLength = 255;
constexpr const char* kHandlePrefix = "handle:";
// Exactly 32 characters, the size of the buffer Tss2FileProblem compares with it; the two have to
// change together.
constexpr const char* kTss2Header = "-----BEGIN TSS2 PRIVATE KEY-----";

using OsslStorePtr = OpenSslPtr<OSSL_STORE_CTX, OSSL_STORE_close>;
using StoreInfoPtr = OpenSslPtr<OSSL_STORE_INFO, OSSL_STORE_INFO_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Every queued OpenSSL error with the text its provider attached (the TSS layer's reason,
// e.g. "tcti:IO failure"), the queue emptied.
std::string TakeErrors() {
    std::string text;
    const char* data = nullptr;
    int flags = 0;
    // Takes the oldest error first, so the text reads from cause to consequence. `data` belongs to
    // OpenSSL's queue and is copied into `text` before the next call.
    while (const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        char line[256];
        ERR_error_string_n(code, line, sizeof(line));
        text += text.empty() ? "" : "; ";
        text += line;
        // The attached data is printable text only when ERR_TXT_STRING is set.
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            text += std::string(" (") + data + ")";
        }
    }
    return text.empty() ? "no OpenSSL error detail" : text;
}

// Ten characters are "0x" and eight hexadecimal digits. "0x81000001" passes, while "0x80000001"
// (another range), "0X81000001" (capital X) and "0x8100001" (a digit short) do not.
bool IsPersistentHandle(const std::string& hex) {
    // 0x81000000 to 0x81FFFFFF: the owner's persistent objects.
    if (hex.size() != 10 || hex.compare(0, 4, "0x81") != 0) return false;
    return std::all_of(hex.begin() + 4, hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The provider reads its transmission interface from its configuration section; the text is
// written into one, so only characters without meaning there are allowed.
bool IsTctiCharacter(unsigned char c) {
    return std::isalnum(c) != 0 || std::string_view(":=/._,+-").find(static_cast<char>(c)) != std::string_view::npos;
}

// The mutex guards the map only. The contexts themselves are used after it has been released.
struct Contexts {
    std::mutex mutex;
    std::map<std::string, OSSL_LIB_CTX*> byTcti;  // kept for the life of the process
};

Contexts& TheContexts() {
    static auto* contexts = new Contexts();  // never destroyed: keys of any thread refer to it
    return *contexts;
}

// The tpm2 provider takes its transmission interface from TPM2OPENSSL_TCTI when it starts;
// the composition root sets it from OSKA_TPM_TCTI before the first key is loaded (the
// service's configuration check does).
ErrorOrObjectResult<OSSL_LIB_CTX*> MakeContext(const std::string& tcti) {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (context == nullptr) {
        return CryptoError{CryptoResultCode::kCryptoFailure, "cannot make an OpenSSL library context"};
    }
    // The error queue belongs to the thread and may still hold errors of unrelated calls; emptied
    // here, it gives TakeErrors only what the next steps add.
    ERR_clear_error();
    // The default provider has to be named as well, since loading a provider explicitly turns off
    // its automatic loading. The "?" makes tpm2 a preference and not a demand: algorithms it does
    // not offer still come from the default provider.
    if (OSSL_PROVIDER_load(context, "default") == nullptr || OSSL_PROVIDER_load(context, "tpm2") == nullptr ||
        EVP_set_default_properties(context, "?provider=tpm2") != 1) {
        std::string detail = TakeErrors();
        OSSL_LIB_CTX_free(context);
        return CryptoError{CryptoResultCode::kNotFound,
                           "the TPM cannot be reached through '" + tcti + "' (tpm2 provider): " + detail};
    }
    return context;
}

// The context holds the default provider too, so a loaded key may turn out to be a software key;
// LoadTpmKey refuses such a key by this test. A key without a provider (a legacy one) gives null
// and counts as not the TPM's.
bool ProvidedByTpm(const EVP_PKEY* key) {
    const OSSL_PROVIDER* provider = EVP_PKEY_get0_provider(key);
    return provider != nullptr && std::string(OSSL_PROVIDER_get0_name(provider)) == "tpm2";
}

// The key file must be a TSS2 key: a plain PEM key named here would leave the TPM unused.
std::optional<std::string> Tss2FileProblem(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return "cannot open " + path;
    std::array<char, 32> head{};
    file.read(head.data(), head.size());
    // A file shorter than 32 bytes fails on the count. The header must be the very start of the
    // file; text before it, which PEM readers usually skip, is refused.
    if (file.gcount() != static_cast<std::streamsize>(head.size()) ||
        std::string(head.data(), head.size()) != kTss2Header) {
        return path + " is not a TSS2 key file (" + kTss2Header + ")";
    }
    return std::nullopt;
}

}  // namespace

// Judges the form alone and touches neither the file system nor the TPM. What passes begins with
// "handle:" or "/", so LoadTpmKey can tell the two apart by the first character. Returns the
// reason, or nothing when the reference is well formed.
std::optional<std::string> KeyReferenceProblem(const std::string& key) {
    if (key.rfind(kHandlePrefix, 0) == 0) {
        if (!IsPersistentHandle(key.substr(std::string_view(kHandlePrefix).size()))) {
            return "not a persistent handle 'handle:0x81000000' to 'handle:0x81FFFFFF'";
        }
        return std::nullopt;
    }
    if (key.empty() || key.front() != '/') {
        return "neither 'handle:0x81xxxxxx' nor the absolute path of a TSS2 key file";
    }
    return std::nullopt;
}

std::optional<std::string> TctiProblem(const std::string& tcti) {
    if (tcti.empty()) return "empty: a TPM key needs the TPM's transmission interface, e.g. 'device:/dev/tpmrm0'";
    if (tcti.size() > kMaxTctiLength) return "longer than 255 characters";
    if (!std::all_of(tcti.begin(), tcti.end(), IsTctiCharacter)) {
        return "only letters, digits and ':=/._,+-' are allowed";
    }
    return std::nullopt;
}

// The returned context stays owned by the map; callers must not free it.
ErrorOrObjectResult<OSSL_LIB_CTX*> TpmLibraryContext(const std::string& tcti) {
    if (auto problem = TctiProblem(tcti)) {
        return CryptoError{CryptoResultCode::kInvalidArgument, std::string(kTpmTctiVariable) + ": " + *problem};
    }
    Contexts& contexts = TheContexts();
    // Held while the context is made as well, so that two threads asking for the same interface do
    // not start the provider twice.
    std::lock_guard lock(contexts.mutex);
    if (auto found = contexts.byTcti.find(tcti); found != contexts.byTcti.end()) {
        return found->second;
    }
    auto made = MakeContext(tcti);
    // A failure is not remembered: the next call tries again, so a TPM that becomes reachable
    // later is found without a restart.
    if (!made.isError()) {
        contexts.byTcti.emplace(tcti, made.getObject());
    }
    return made;
}

// The cheap checks come first, so a malformed reference or a wrong file is reported as such before
// the TPM is involved.
ErrorOrObjectResult<EvpPkeyPtr> LoadTpmKey(const TpmKeyLocation& location) {
    if (auto problem = KeyReferenceProblem(location.key)) {
        return CryptoError{CryptoResultCode::kInvalidArgument, "TPM key '" + location.key + "': " + *problem};
    }
    const bool isFile = location.key.front() == '/';
    if (isFile) {
        if (auto problem = Tss2FileProblem(location.key)) {
            return CryptoError{CryptoResultCode::kNotFound, *problem};
        }
    }
    auto context = TpmLibraryContext(location.tcti);
    if (context.isError()) {
        return context.getError();
    }
    ERR_clear_error();
    const OsslStorePtr store(OSSL_STORE_open_ex(location.key.c_str(), context.getObject(), nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr));
    EvpPkeyPtr key;
    if (store && OSSL_STORE_expect(store.get(), OSSL_STORE_INFO_PKEY) == 1) {
        while (!key && OSSL_STORE_eof(store.get()) == 0) {
            const StoreInfoPtr info(OSSL_STORE_load(store.get()));
            // A null result is an error or an object that could not be read. Stopping here keeps a
            // store that does not reach its end from looping forever.
            if (!info) break;
            if (OSSL_STORE_INFO_get_type(info.get()) == OSSL_STORE_INFO_PKEY) {
                // get1 takes a reference of its own, so the key outlives `info`, which is freed at
                // the end of this pass.
                key.reset(OSSL_STORE_INFO_get1_PKEY(info.get()));
            }
        }
    }
    if (!key) {
        return CryptoError{CryptoResultCode::kNotFound,
                           "no key '" + location.key + "' in the TPM at '" + location.tcti + "': " + TakeErrors()};
    }
    // Loading can leave errors behind even when a key was found; they must not show up in a later
    // message.
    ERR_clear_error();
    if (!ProvidedByTpm(key.get())) {
        return CryptoError{CryptoResultCode::kNotSupported, "key '" + location.key + "' is not held by the TPM"};
    }
    return key;
}

std::optional<std::string> TpmKeyProblem(const TpmKeyLocation& location) {
    auto key = LoadTpmKey(location);
    if (key.isError()) {
        return key.getError().message;
    }
    // One signature: a TPM in lockout or a key it refuses to use shows here, not at the
    // first agreement.
    auto context = TpmLibraryContext(location.tcti);
    static constexpr unsigned char kProbe[] = {'p', 'r', 'o', 'b', 'e'};
    // 256 bytes hold the signature of a 2048-bit RSA key (2048 / 8). `size` goes in as the room
    // available and comes back as the length written.
    std::array<unsigned char, 256> signature{};
    std::size_t size = signature.size();
    const MdCtxPtr md(EVP_MD_CTX_new());
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", context.getObject(), nullptr, key.getObject().get(),
                              nullptr) != 1 ||
        EVP_DigestSign(md.get(), signature.data(), &size, kProbe, sizeof(kProbe)) != 1) {
        return "the TPM does not sign with key '" + location.key + "': " + TakeErrors();
    }
    return std::nullopt;
}

// Unwraps one RSA block with PKCS #1 v1.5 padding. The size is compared with the key's before the
// TPM is asked, so a wrong input gets a message with both numbers.
ErrorOrObjectResult<CryptoBuffer> TpmDecrypt(const TpmKeyLocation& location, const unsigned char* wrapped,
                                             std::size_t size) {
    auto key = LoadTpmKey(location);
    if (key.isError()) {
        return key.getError();
    }
    if (EVP_PKEY_is_a(key.getObject().get(), "RSA") != 1) {
        return CryptoError{CryptoResultCode::kNotSupported, "TPM key '" + location.key + "' is not an RSA key"};
    }
    // The modulus size (the provider's maximum output size is larger).
    const int blockSize = (EVP_PKEY_get_bits(key.getObject().get()) + 7) / 8;
    if (blockSize <= 0 || size != static_cast<std::size_t>(blockSize)) {
        return CryptoError{CryptoResultCode::kInvalidArgument, std::to_string(size) + " bytes wrapped, but TPM key '" +
                                                                   location.key + "' unwraps blocks of " +
                                                                   std::to_string(blockSize)};
    }
    auto context = TpmLibraryContext(location.tcti);
    ERR_clear_error();
    const EvpPkeyCtxPtr decryption(EVP_PKEY_CTX_new_from_pkey(context.getObject(), key.getObject().get(), nullptr));
    CryptoBuffer plain(static_cast<std::size_t>(blockSize));
    std::size_t length = plain.size();
    if (!decryption || EVP_PKEY_decrypt_init(decryption.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(decryption.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(decryption.get(), plain.data(), &length, wrapped, size) != 1) {
        return CryptoError{CryptoResultCode::kCryptoFailure,
                           "the TPM does not unwrap it with key '" + location.key + "': " + TakeErrors()};
    }
    // The padding is gone from the output, so it is shorter than the block: a wrapped 32-byte key
    // comes back as 32 of the 256 bytes.
    plain.resize(length);
    return plain;
}

}  // namespace dornek::sec::crypto
