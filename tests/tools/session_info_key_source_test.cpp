#include <gtest/gtest.h>

#include <filesystem>

#include "SessionInfoOptions.h"
#include "oska_test/TempDir.h"

namespace oska::session_info {
namespace {

// Run by an operator outside the unit, the tool has neither the unit's credential nor the
// key variable; it used to fall back to the state directory and fail with "no trust store
// key" on every installed ECU.
TEST(SessionInfoKeySource, TakesTheUnitsKeySourceOnlyWhenNothingElseNamesAKey) {
    oska_test::TempDir dir("key-source");
    const auto unitKey = dir / "trust-store.key";
    oska_test::WriteFile(unitKey, std::string(32, 'k'));
    const auto absent = dir / "absent.key";
    const std::filesystem::path none;
    const std::filesystem::path setting = "/srv/key";
    const std::filesystem::path credentials = "/run/credentials/oska-session-service.service";

    struct Case {
        std::filesystem::path keyFile, credentialsDirectory, unitKeySource, expected;
    };
    const Case cases[] = {
        {none, none, unitKey, unitKey},      // operator on an installed ECU
        {none, none, absent, none},          // no unit key: the state directory's key
        {setting, none, unitKey, setting},   // OSKA_TRUST_STORE_KEY_FILE wins
        {none, credentials, unitKey, none},  // inside the unit: its credential
        {setting, credentials, unitKey, setting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyFile.string() + " | " + c.credentialsDirectory.string() + " | " + c.unitKeySource.string());
        EXPECT_EQ(DefaultKeyFile(c.keyFile, c.credentialsDirectory, c.unitKeySource), c.expected);
    }
}

}  // namespace
}  // namespace oska::session_info
