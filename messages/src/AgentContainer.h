#pragma once

#include <string>
#include <vector>

#include "hvl_logging/HVLLogging.h"
#include "messages/KapsaCodecIf.h"
#include "oska_ports/TimeStamp.h"

namespace oska::session_handler {

// A backend agent's container (DH0, DH2), its certificates and revocation lists judged at
// `authenticTime`; status 1 without a valid time, since the system clock may be far off
// before time sync.
inline kapsa_codec::KapsaCodecIf::DecodeResult DecodeAgentContainer(const kapsa_codec::KapsaCodecIf& codec,
                                                                    const std::vector<unsigned char>& message,
                                                                    TimeStamp authenticTime) {
    if (!authenticTime.IsValid()) {
        hvl_logging::HVLLogging::LogDebug(
            "MessageFactory: no authentic time to judge the certificates of the container");
        kapsa_codec::KapsaCodecIf::DecodeResult refused;
        refused.status = 1;
        return refused;
    }
    return codec.DecodeAt(std::string(message.begin(), message.end()), true, kapsa_codec::KapsaCodecIf::OskaAgent,
                          authenticTime.ToUnixTime());
}

}  // namespace oska::session_handler
