#pragma once

// What a trust store holds, item by item, and what it must hold for a state of the key
// agreements. Header only: the tests that use it link the crypto library themselves.
#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>

#include "dornek/sec/crypto/CryptoApi.h"
#include "oska_test/JournalCommits.h"

namespace oska_test {

// Every item as "key <name>", "key pair <name>" or "record <id>".
inline std::set<std::string> TrustStoreItems(dornek::sec::crypto::ITrustStore& store) {
    using dornek::sec::crypto::TrustStoreItemKind;
    std::set<std::string> items;
    auto listed = store.listItems();
    EXPECT_FALSE(listed.isError()) << listed.getError().message;
    if (listed.isError()) {
        return items;
    }
    for (const auto& item : listed.getObject()) {
        switch (item.kind) {
            case TrustStoreItemKind::kSymmetricKey:
                items.insert("key " + item.name);
                break;
            case TrustStoreItemKind::kKeyPair:
                items.insert("key pair " + item.name);
                break;
            case TrustStoreItemKind::kRecord:
                items.insert("record " + std::to_string(item.recordId));
                break;
        }
    }
    return items;
}

// The state of one master session as the documentation lists what it keeps.
struct MasterSessionState {
    enum Phase {
        kAwaitingDh2,  // DH1 sent: only the one-time key pair
        kConfirmed,    // DH2 accepted: SMS, MAC key and record
    };
    unsigned int msid;
    Phase phase;
};

// Exactly the documented items of these master sessions, and nothing of any other.
inline std::set<std::string> DocumentedItems(std::initializer_list<MasterSessionState> sessions) {
    std::set<std::string> items;
    for (const auto& session : sessions) {
        const std::string m = std::to_string(session.msid);
        if (session.phase == MasterSessionState::kAwaitingDh2) {
            items.insert("key pair shared_secret_" + m);
        } else {
            items.insert("key shared_secret_" + m);
            items.insert("key session_" + m + "_0_Mac");
            items.insert("record " + m);
        }
    }
    return items;
}

}  // namespace oska_test
