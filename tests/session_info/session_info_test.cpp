// oska-session-info run as a process against a real trust store made by the session
// cryptography: what it shows, that it never shows key bytes, and that it changes nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>

#include "TrustStore.h"
#include "dornek/sec/crypto/CryptoApi.h"
#include "oska/Version.h"
#include "oska_ports/Dh0Refusal.h"
#include "oska_ports/SessionCryptoIf.h"
#include "oska_ports/TimeStamp.h"
#include "oska_test/ChildProcess.h"
#include "oska_test/Command.h"
#include "oska_test/ProvisionedPki.h"
#include "oska_test/TempDir.h"
#include "oska_test/TestCryptoSettings.h"
#include "session_crypto/SessionCrypto.h"
#include "session_crypto/TrustStoreRecords.h"

namespace {

using dornek::sec::crypto::CryptoResultCode;
using oska::common::AuthenticationAlgorithm;
using oska::common::AuthenticationAndCipheringAlgorithm;
using oska::session_handler::SessionCryptoIf;

// Both ids count from 1. 1700000000 / 604800 gives 2810 whole sessions, so session 2811 is
// running, and 1700000000 / 14515200 gives 117 whole master sessions, so 118 is. The expected
// texts and the "current" flag for 118 depend on this value, so changing it means recomputing
// them.
constexpr const char* kAt = "1700000000";  // session 2811, master session 118

// Maps each regular file's path to its content. The map sorts by path, so two snapshots compare
// equal whatever order the directory iterator used. Directories, permissions and timestamps are
// not part of the comparison.
std::map<std::string, std::string> Snapshot(const std::filesystem::path& directory) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            files[entry.path().string()] = oska_test::ReadFile(entry.path());
        }
    }
    return files;
}

// The raw public key of a fresh X25519 key pair: the backend's side of an agreement.
std::vector<unsigned char> PeerPublicKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    // An X25519 raw public key is 32 bytes. The length passed below is read as the buffer size and
    // then overwritten with the size written.
    std::vector<unsigned char> publicKey(32);
    std::size_t length = publicKey.size();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // functions returning void.
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, publicKey.data(), &length), 1);
    // The private half is dropped here. The peer never has to derive the secret, since only what
    // our side stores is under test.
    EVP_PKEY_free(key);
    return publicKey;
}

// What one run of the tool left behind. Both streams are in one string, so a check on it covers
// error messages as well as the normal listing.
struct Result {
    int exitCode;
    std::string output;  // standard output and standard error
};

// A trust store "OSKA" as the service leaves it after two agreements and a third under way:
//   118 confirmed, HMAC_SHA256 / AES256_GCM, MAC key, session keys 2810/Auth, 2810/Conf, 2811/Auth
//   119 SMS not confirmed, CMAC_AES256 / AES256_CBC_CMAC_AES256, session key 2833/Auth
//   120 only a one-time key pair; plus one item of a name the service does not use.
class SessionInfoTest : public ::testing::Test {
protected:
    // The environment is set before BuildStore because it is what places the store: BuildStore
    // passes no path, yet the database ends up under state_. Most runs of the tool pass no
    // directory either and find the same store through these variables.
    void SetUp() override {
        oska_test::WriteFile(keyFile_, std::string(64, 'a'));
        std::filesystem::permissions(keyFile_,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        ::setenv("OSKA_STATE_DIR", state_.c_str(), 1);
        ::setenv("OSKA_ZEPH_DIR", (oska_test::ProvisionedPki::Default() / "zeph").c_str(), 1);
        ::setenv("OSKA_TRUST_STORE_KEY_FILE", keyFile_.c_str(), 1);
        ::setenv("OSKA_LOG_LEVEL", "warning", 1);
        ::unsetenv("CREDENTIALS_DIRECTORY");
        // A fatal failure inside BuildStore makes gtest skip the test body, so no test runs
        // against a half-built store.
        BuildStore();
    }

    // Returns void so that ASSERT can be used. It fills the store in two ways: agreements,
    // confirmation and the MAC key go through the session cryptography, while session keys are
    // written by name straight into the trust store. Finally it reads the secrets back for
    // ExpectNoKeyMaterial.
    void BuildStore() {
        auto crypto = std::make_shared<oska::session_handler::SessionCrypto>(
            "OSKA", oska_test::CryptoSettingsOfTestEnvironment());
        // One complete agreement for master session m: create the one-time key pair, combine it
        // with a peer key, then record the algorithms. An ASSERT in here leaves only the lambda,
        // but the failure it records still stops the test body from running.
        const auto agree = [&](unsigned int m, AuthenticationAlgorithm auth, AuthenticationAndCipheringAlgorithm conf) {
            auto secret = crypto->InitializeSharedSecret(m);
            std::vector<unsigned char> ownPublicKey;
            ASSERT_TRUE(secret->CreateEphemeralKeys(ownPublicKey));
            ASSERT_TRUE(secret->GenerateSharedSecret(PeerPublicKey()));
            ASSERT_EQ(crypto->StoreAlgorithms(m, auth, conf), oska::session_handler::OskaReturnCodes::eOk);
        };
        agree(118, AuthenticationAlgorithm::eHmacSha256, AuthenticationAndCipheringAlgorithm::eAes256Gcm);
        // Only 118 is confirmed. 119 goes through the same agreement without this step, which
        // gives the tests both states of a shared master secret.
        ASSERT_EQ(crypto->MarkSecretAsConfirmed(118), oska::session_handler::OskaReturnCodes::eOk);
        // The tag itself is not used. The call is made for what it leaves in the store: the
        // key-confirmation MAC key, which the tests expect for 118 and not for 119.
        std::vector<unsigned char> tag;
        ASSERT_EQ(crypto->CreateMacTag(SessionCryptoIf::DhMessageType::eDh3, 118, "broker.example", tag),
                  oska::session_handler::OskaReturnCodes::eOk);
        agree(119, AuthenticationAlgorithm::eCmacAes256, AuthenticationAndCipheringAlgorithm::eAes256CbcCmacAes256);
        std::vector<unsigned char> pending;
        // Stopping after the first step leaves a one-time key pair with no shared secret and no
        // algorithms, the "key agreement not finished" state.
        ASSERT_TRUE(crypto->InitializeSharedSecret(120)->CreateEphemeralKeys(pending));

        auto store = Store();
        // Each byte follows from the one before, modulo 256: 16, then 16 * 7 + 3 = 115, then 115 *
        // 7 + 3 = 808, which is stored as 40. The value carries on from one key into the next
        // instead of restarting.
        std::uint8_t fill = 0x10;
        // The tool takes these names apart: session_118_2810_Auth is listed under master session
        // 118 as 2810/Auth. A name without this pattern, such as unrelated_key, has to appear
        // among the other items.
        for (const char* name : {"session_118_2810_Auth", "session_118_2810_Conf", "session_118_2811_Auth",
                                 "session_119_2833_Auth", "unrelated_key"}) {
            std::vector<unsigned char> key(32);
            for (auto& byte : key) {
                byte = fill;
                fill = static_cast<std::uint8_t>(fill * 7 + 3);
            }
            ASSERT_EQ(store->storeSymmetricKey(*store->makeKeyId(name).takeObject(), key), CryptoResultCode::kSuccess);
        }
        // Every secret value, read back from the library itself.
        auto* own = dynamic_cast<dornek::sec::crypto::TrustStore*>(store.get());
        // LoadItem is called on the concrete class, hence the cast. It yields null if the library
        // returned another implementation, and the loop below would then dereference null.
        ASSERT_NE(own, nullptr);
        for (const auto& item : store->listItems().takeObject()) {
            using Kind = dornek::sec::crypto::ItemKind;
            // Records hold no key, so they are not collected as secrets.
            if (item.kind == dornek::sec::crypto::TrustStoreItemKind::kRecord) {
                continue;
            }
            // With records skipped, anything that is not a key pair is loaded as a symmetric key.
            // For a key pair the private part is the secret to look for.
            const auto kind = item.kind == dornek::sec::crypto::TrustStoreItemKind::kKeyPair ? Kind::kKeyPairPrivate
                                                                                             : Kind::kSymmetricKey;
            auto value = own->LoadItem(kind, item.name);
            ASSERT_FALSE(value.isError()) << item.name;
            secrets_.emplace_back(value.getObject().begin(), value.getObject().end());
        }
        // Guards the leak checks: with an empty or short list, ExpectNoKeyMaterial would pass
        // without having looked for every key. Adding a key to the fixture means raising this
        // count.
        ASSERT_EQ(secrets_.size(), 9u);  // 2 SMS, 1 MAC key, 5 other keys, 1 private key
    }

    // Opens the store afresh through the library's public factory chain, with the same settings as
    // the session cryptography, so both work on the same "OSKA" store.
    std::shared_ptr<dornek::sec::crypto::ITrustStore> Store() const {
        auto provider = dornek::sec::crypto::initCryptoLib(oska_test::CryptoSettingsOfTestEnvironment()).takeObject();
        return provider->createTrustStoreManager().takeObject()->createTrustStore("OSKA").takeObject();
    }

    // `unprivileged`: as a user without the rights of the test; root drops to nobody for it,
    // because root may read every file.
    Result Run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
               bool unprivileged = false) {
        // Each run gets its own log: run0.log, run1.log and so on. The logs lie in dir_ beside the
        // state directory, not in it, and the byte-for-byte test filters them out by their ending.
        const auto log = dir_ / ("run" + std::to_string(runs_++) + ".log");
        std::string program = OSKA_SESSION_INFO;
        std::vector<std::string> arguments = args;
        // A caller who is not root needs no switch, since file permissions already bind that user.
        if (unprivileged && ::geteuid() == 0) {
            // Inserted in front, so setpriv reads its own options first, then the program, then
            // the tool's arguments: --reuid=65534 --regid=65534 --clear-groups, the tool,
            // --state-dir, the directory.
            arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
            program = "/usr/bin/setpriv";
        }
        oska_test::ChildProcess child({program, arguments, env, log});
        const auto code = child.WaitExitCode(std::chrono::seconds(20));
        EXPECT_TRUE(code.has_value());
        // The code is empty if the child gave no exit code within 20 seconds. -1000 then stands in
        // for it, a value no test expects, so the caller's comparison fails too.
        return {code.value_or(-1000), child.Log()};
    }

    // Whether a user without the build's rights could read the file: every folder on its way
    // searchable by others, the file readable by them.
    static bool ReadableByOthers(const std::filesystem::path& file) {
        using std::filesystem::perms;
        std::error_code error;
        if ((std::filesystem::status(file, error).permissions() & perms::others_read) == perms::none) return false;
        // Climbs from the file's folder towards the root and leaves the root itself unchecked: for
        // /a/b/tool it looks at /a/b and then /a. One folder without search permission for others
        // is enough to block the file.
        for (auto folder = file.parent_path(); folder != folder.root_path(); folder = folder.parent_path()) {
            if ((std::filesystem::status(folder, error).permissions() & perms::others_exec) == perms::none)
                return false;
        }
        return true;
    }

    // Looks for each secret as raw bytes and in both hex forms that ToHex can produce. Other
    // encodings, such as Base64, or part of a key would not be noticed.
    void ExpectNoKeyMaterial(const std::string& output) const {
        for (const auto& secret : secrets_) {
            EXPECT_EQ(output.find(secret), std::string::npos);
            EXPECT_EQ(output.find(oska_test::ToHex({secret.begin(), secret.end()})), std::string::npos);
            EXPECT_EQ(output.find(oska_test::ToHex({secret.begin(), secret.end()}, true)), std::string::npos);
        }
    }

    // Parses the whole output, standard error included, so a log line ahead of the document breaks
    // the parse. The exception then fails the test.
    static Poco::JSON::Object::Ptr Json(const std::string& text) {
        return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
    }

    // Must stay the first of these members: state_ and keyFile_ are built from dir_, and members
    // are initialised in declaration order. They are destroyed in reverse, so the directory goes
    // last.
    oska_test::TempDir dir_{"session-info"};
    std::filesystem::path state_ = dir_ / "state";
    std::filesystem::path keyFile_ = dir_ / "store.key";
    std::vector<std::string> secrets_;
    // gtest creates a new fixture object for each test, so the numbering starts at 0 every time.
    int runs_ = 0;
};

TEST_F(SessionInfoTest, TextListsEveryMasterSessionWithoutKeyMaterial) {
    const auto result = Run({"--at", kAt});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto& out = result.output;
    // Each entry is searched for as one piece, so the multi-line ones also fix the order of their
    // lines and that nothing stands between them. The durations can be recomputed: 92800 s is
    // 86400 + 6400, or 1 day and 01:46:40.
    for (const char* expected :
         {"Trust store \"OSKA\" in ", "Time: 1700000000 (2023-11-14T22:13:20Z, --at)",
          "Current session: 2811, ends in 92800 s (1d 01:46:40) at 2023-11-16T00:00:00Z",
          "Current master session: 118, ends in 12793600 s (148d 01:46:40) at 2024-04-11T00:00:00Z\n"
          "Last DH0 refusal: none kept\n",
          "Master session 118 (current)\n"
          "  shared master secret: present, confirmed\n"
          "  algorithms: authentication HMAC_SHA256, authentication and ciphering AES256_GCM\n"
          "  record: valid\n"
          "  key-confirmation MAC key: present\n"
          "  session keys: 2810/Auth 2810/Conf 2811/Auth\n",
          "Master session 119\n"
          "  shared master secret: present, not confirmed\n"
          "  algorithms: authentication CMAC_AES256, authentication and ciphering AES256_CBC_CMAC_AES256\n"
          "  record: valid\n"
          "  key-confirmation MAC key: absent\n"
          "  session keys: 2833/Auth\n",
          "Master session 120\n"
          "  shared master secret: absent\n"
          "  algorithms: authentication none, authentication and ciphering none\n"
          "  record: absent\n"
          "  key-confirmation MAC key: absent\n"
          "  one-time key pair: present (key agreement not finished)\n"
          "  session keys: none\n",
          "Other items:\n  symmetric key unrelated_key\n"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << "missing:\n" << expected << "\nin:\n" << out;
    }
    ExpectNoKeyMaterial(out);
}

TEST_F(SessionInfoTest, JsonCarriesTheSameFactsForScripts) {
    const auto result = Run({"--json", "--at", kAt});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    ExpectNoKeyMaterial(result.output);
    const auto root = Json(result.output);
    EXPECT_EQ(root->getValue<int>("formatVersion"), 1);
    EXPECT_EQ(root->getValue<std::string>("toolVersion"), oska::kProjectVersion);
    EXPECT_EQ(root->getValue<std::string>("trustStore"), "OSKA");
    EXPECT_EQ(root->getValue<std::string>("stateDirectory"), state_.string());
    EXPECT_EQ(root->getObject("time")->getValue<std::string>("source"), "--at");
    const auto sessions = root->getArray("masterSessions");
    // Fatal, because the table below is matched by index and an array of another length would make
    // those accesses meaningless.
    ASSERT_EQ(sessions->size(), 3u);
    // One row per master session, in the order the tool must list them. The flag sms stands for
    // the shared master secret being present, and pair for a leftover one-time key pair.
    struct Expected {
        unsigned id;
        bool current, sms, confirmed, mac, pair;
        const char* auth;
        const char* authConf;
        std::vector<std::string> keys;
    };
    const std::vector<Expected> table = {
        {118,
         true,
         true,
         true,
         true,
         false,
         "HMAC_SHA256",
         "AES256_GCM",
         {"session_118_2810_Auth", "session_118_2810_Conf", "session_118_2811_Auth"}},
        {119, false, true, false, false, false, "CMAC_AES256", "AES256_CBC_CMAC_AES256", {"session_119_2833_Auth"}},
        {120, false, false, false, false, true, "none", "none", {}},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& e = table[i];
        const auto s = sessions->getObject(static_cast<unsigned>(i));
        SCOPED_TRACE(e.id);
        EXPECT_EQ(s->getValue<unsigned>("id"), e.id);
        EXPECT_EQ(s->getValue<bool>("current"), e.current);
        EXPECT_EQ(s->getValue<bool>("smsPresent"), e.sms);
        EXPECT_EQ(s->getValue<bool>("confirmed"), e.confirmed);
        EXPECT_EQ(s->getValue<bool>("macKeyPresent"), e.mac);
        EXPECT_EQ(s->getValue<bool>("oneTimeKeyPair"), e.pair);
        EXPECT_EQ(s->getValue<std::string>("authenticationAlgorithm"), e.auth);
        EXPECT_EQ(s->getValue<std::string>("authenticationAndCipheringAlgorithm"), e.authConf);
        std::vector<std::string> keys;
        // JSON gives the full item names where the text output shortens them to 2810/Auth.
        // Comparing whole vectors also checks their order and that no key is missing or added.
        const auto keyArray = s->getArray("sessionKeys");
        for (unsigned k = 0; k < keyArray->size(); ++k) {
            keys.push_back(keyArray->getObject(k)->getValue<std::string>("name"));
        }
        EXPECT_EQ(keys, e.keys);
    }
    EXPECT_EQ(root->getArray("otherItems")->getObject(0)->getValue<std::string>("name"), "unrelated_key");
    // Poco's isNull is true for a null value and for a missing key alike. Together with the absent
    // error field this means that no refusal was kept, as opposed to one that could not be read.
    EXPECT_TRUE(root->isNull("lastDh0Refusal"));
    EXPECT_FALSE(root->has("lastDh0RefusalError"));

    // Without --at the system clock decides.
    const auto now = Run({"--json"});
    ASSERT_EQ(now.exitCode, 0) << now.output;
    const auto clock = Json(now.output);
    EXPECT_EQ(clock->getObject("time")->getValue<std::string>("source"), "system clock");
    // The clock is read again after the tool has finished. Master session ids are compared because
    // they change only every 14515200 s, so the two readings differ only if that boundary falls
    // between them.
    const oska::session_handler::TimeStamp stamp(std::chrono::system_clock::now());
    EXPECT_EQ(clock->getObject("currentMasterSession")->getValue<std::uint32_t>("id"), stamp.GetMasterSessionId());
}

// The record the service keeps of the last refused DH0 (through its own session
// cryptography), in words and as a token for scripts, with its authentic time.
TEST_F(SessionInfoTest, ShowsTheLastDh0RefusalAndWhen) {
    using oska::session_handler::Dh0RefusalReason;
    using oska::session_handler::TimeStamp;
    // 670 seconds before kAt, so the output shows whether the tool prints the record's own time or
    // the one given with --at.
    const TimeStamp at(std::chrono::seconds(1699999330));  // 2023-11-14T22:02:10Z
    const auto crypto =
        std::make_shared<oska::session_handler::SessionCrypto>("OSKA", oska_test::CryptoSettingsOfTestEnvironment());
    ASSERT_EQ(crypto->StoreLastDh0Refusal(oska::session_handler::EncodeDh0Refusal(Dh0RefusalReason::kReplay, at)),
              oska::session_handler::OskaReturnCodes::eOk);

    const auto text = Run({"--at", kAt});
    ASSERT_EQ(text.exitCode, 0) << text.output;
    // The reason appears twice, in words and as the token in brackets. For this reason both are
    // spelled "replay", as the two JSON fields below also show.
    EXPECT_NE(text.output.find("Last DH0 refusal: replay (replay) at 2023-11-14T22:02:10Z, authentic time\n"),
              std::string::npos)
        << text.output;

    const auto json = Run({"--json", "--at", kAt});
    ASSERT_EQ(json.exitCode, 0) << json.output;
    const auto refusal = Json(json.output)->getObject("lastDh0Refusal");
    // getObject returns a null pointer when the field is missing or not an object, so this has to
    // stop the test before the reads below.
    ASSERT_TRUE(refusal) << json.output;
    EXPECT_EQ(refusal->getValue<std::string>("reason"), "replay");
    EXPECT_EQ(refusal->getValue<std::string>("text"), "replay");
    EXPECT_EQ(refusal->getValue<std::int64_t>("unixSeconds"), 1699999330);
    EXPECT_EQ(refusal->getValue<std::string>("dateTime"), "2023-11-14T22:02:10Z");

    // A record of a later format is reported, not guessed at.
    ASSERT_EQ(crypto->StoreLastDh0Refusal(std::vector<unsigned char>{9, 9}),
              oska::session_handler::OskaReturnCodes::eOk);
    const auto later = Run({"--json", "--at", kAt});
    // A record the tool cannot decode does not fail the run: the exit code stays 0, the refusal is
    // null and the error field says why.
    ASSERT_EQ(later.exitCode, 0) << later.output;
    EXPECT_TRUE(Json(later.output)->isNull("lastDh0Refusal"));
    EXPECT_NE(Json(later.output)->getValue<std::string>("lastDh0RefusalError").find("format"), std::string::npos);
}

// The rows fix the arithmetic: id = at / 604800 + 1 for sessions and at / 14515200 + 1 for master
// sessions, which are 24 sessions long. The remaining time runs to the start of the next one. At
// 604799 one second of session 1 is left; at 604800 session 2 starts with its full 604800 s while
// master session 1 goes on.
TEST_F(SessionInfoTest, CurrentIdsAndRemainingTimesFollowTheSessionArithmetic) {
    struct Row {
        const char* at;
        std::uint32_t session, masterSession;
        std::int64_t sessionLeft, masterSessionLeft;
    };
    for (const Row& row :
         {Row{"0", 1, 1, 604800, 14515200}, Row{"604799", 1, 1, 1, 13910401}, Row{"604800", 2, 1, 604800, 13910400},
          Row{"14515200", 25, 2, 604800, 14515200}, Row{"1700000000", 2811, 118, 92800, 12793600},
          Row{"1704067200", 2818, 118, 259200, 8726400}}) {
        SCOPED_TRACE(row.at);
        // Uses the joined form --at=VALUE, while the other tests pass the value as a separate
        // argument, so both spellings are covered.
        const auto result = Run({"--at=" + std::string(row.at), "--json"});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        const auto root = Json(result.output);
        const auto session = root->getObject("currentSession");
        const auto masterSession = root->getObject("currentMasterSession");
        EXPECT_EQ(session->getValue<std::uint32_t>("id"), row.session);
        EXPECT_EQ(session->getValue<std::int64_t>("secondsRemaining"), row.sessionLeft);
        EXPECT_EQ(masterSession->getValue<std::uint32_t>("id"), row.masterSession);
        EXPECT_EQ(masterSession->getValue<std::int64_t>("secondsRemaining"), row.masterSessionLeft);
        // The end is absolute, so it must equal the given time plus the remaining seconds:
        // 1700000000 + 12793600 = 1712793600.
        EXPECT_EQ(masterSession->getValue<std::int64_t>("endsAtUnixSeconds"),
                  std::stoll(row.at) + row.masterSessionLeft);
    }
}

TEST_F(SessionInfoTest, LeavesTheStateDirectoryByteForByteAsItWas) {
    // Taken over all of dir_, so the key file is covered as well as the state directory. A side
    // file that the database left behind would show up as an extra entry.
    const auto before = Snapshot(dir_.Path());
    // Makes sure that the snapshot really contains the store; comparing two snapshots without it
    // would prove nothing.
    ASSERT_TRUE(before.count((state_ / "truststore-OSKA.sqlite").string()));
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--at", kAt}, {"--json"}, {"--state-dir", state_.string()}}) {
        EXPECT_EQ(Run(args).exitCode, 0);
    }
    auto after = Snapshot(dir_.Path());
    for (auto it = after.begin(); it != after.end();) {  // the tool's own output logs
        // erase returns the iterator after the removed entry, so the loop advances exactly once on
        // either path. The first snapshot needs no such filter because the tool had not run yet.
        it = it->first.ends_with(".log") ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, before);
}

TEST_F(SessionInfoTest, FailuresExitNonZeroWithAClearMessage) {
    const auto empty = dir_ / "empty";
    std::filesystem::create_directory(empty);
    const auto otherKey = dir_ / "other.key";
    // A key file of the same form as the fixture's but with other content, so the store is found
    // and only the key does not match.
    oska_test::WriteFile(otherKey, std::string(64, 'b'));
    std::filesystem::permissions(otherKey, std::filesystem::perms::owner_read);
    const auto damaged = dir_ / "damaged";
    std::filesystem::create_directory(damaged);
    // The file has the expected name but is not an SQLite database, which separates "cannot open"
    // from "does not exist".
    oska_test::WriteFile(damaged / "truststore-OSKA.sqlite", std::string(4096, 'x'));

    const auto closed = dir_ / "closed";  // a state directory this user may not enter
    std::filesystem::create_directory(closed);
    std::filesystem::permissions(closed, std::filesystem::perms::none);

    // One failing call: arguments and extra environment, the exit code, and a piece of the message
    // that must appear.
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
        std::string message;
        bool unprivileged = false;
    };
    // In these cases exit code 2 goes with a command line or setting that is refused as such, like
    // --at -5 or a relative state directory. Exit code 1 goes with a trust store or key that
    // cannot be used, including a store id that is not acceptable.
    const std::vector<Case> cases = {
        {{"--state-dir", closed.string()},
         {},
         1,
         "cannot reach " + (closed / "truststore-OSKA.sqlite").string() + ": Permission denied",
         true},
        {{"--state-dir", empty.string()}, {}, 1, "trust store 'OSKA' does not exist in " + empty.string()},
        {{"--store", "OTHER"}, {}, 1, "trust store 'OTHER' does not exist"},
        {{}, {{"OSKA_TRUST_STORE_KEY_FILE", otherKey.string()}}, 1, "sealed under a different key-encryption key"},
        {{}, {{"OSKA_TRUST_STORE_KEY_FILE", ""}}, 1, "no trust store key"},
        {{"--state-dir", damaged.string()}, {}, 1, "cannot open trust store \"OSKA\" in " + damaged.string()},
        {{"--store", "../etc"}, {}, 1, "trust store id must be"},
        {{"--at", "-5"}, {}, 2, "--at needs a Unix time"},
        {{"--at", "9223372037"}, {}, 2, "--at needs a Unix time"},
        {{"--bogus"}, {}, 2, "unknown argument '--bogus'"},
        {{}, {{"OSKA_STATE_DIR", "relative/dir"}}, 2, "OSKA_STATE_DIR must be an absolute path"},
    };
    // The loop uses only non-fatal checks, so one failing case does not hide the others, and the
    // permissions of the closed directory are still restored afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Where running the tool requires reading its file, the user that root drops to must be
        // able to read it. If not, the start itself would fail and say nothing about the closed
        // directory, so only this case is left out.
        if (c.unprivileged && OSKA_TOOL_FILE_READ_TO_RUN && ::geteuid() == 0 && !ReadableByOthers(OSKA_SESSION_INFO)) {
            std::cout << "skipped under emulation, the tool's file is private: " << c.message << "\n";
            continue;
        }
        const auto result = Run(c.args, c.env, c.unprivileged);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        if (c.unprivileged) {
            EXPECT_EQ(result.output.find("does not exist"), std::string::npos) << "a closed store is not a missing one";
        }
        // The prefix shows that the message came from the tool itself and not from setpriv or the
        // loader.
        EXPECT_NE(result.output.find("oska-session-info: "), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        // A failed run must not print part of a listing before it gives up.
        EXPECT_EQ(result.output.find("Master session"), std::string::npos);
        ExpectNoKeyMaterial(result.output);
    }
    EXPECT_FALSE(std::filesystem::exists(state_ / "trust-store.key"));        // never made by a read
    std::filesystem::permissions(closed, std::filesystem::perms::owner_all);  // so that it can be removed
}

}  // namespace
