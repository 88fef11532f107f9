#include "oska/session_handler/OskaAuthTimeRaskoClientIf.h"

namespace oska::session_handler {
namespace {

// Placeholder until the web-service client lands: never has authentic time.
class NoAuthenticTime final : public OskaAuthTimeRaskoClientIf {
public:
    void StartClient() override {}
    void StopClient() override {}
    std::int64_t GetCurrentAuthenticTime() override { return -1; }
};

}  // namespace

std::shared_ptr<OskaAuthTimeRaskoClientIf> OskaAuthTimeRaskoClientIf::Create() {
    return std::make_shared<NoAuthenticTime>();
}

}  // namespace oska::session_handler
