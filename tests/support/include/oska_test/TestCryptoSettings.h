#pragma once

#include <stdexcept>

#include "dornek/sec/crypto/CryptoSettings.h"
#include "oska_test/TestEnvironment.h"

namespace oska_test {

// The crypto settings that the test run's environment names (OSKA_STATE_DIR, OSKA_ZEPH_DIR,
// ...), read now: a test that changes the environment reads them again. Throws when a value
// is unusable.
inline dornek::sec::crypto::CryptoSettings CryptoSettingsOfTestEnvironment() {
    auto settings = dornek::sec::crypto::CryptoSettings::Read(TestEnvironment);
    if (settings.isError()) throw std::runtime_error(settings.getError().message);
    return settings.takeObject();
}

}  // namespace oska_test
