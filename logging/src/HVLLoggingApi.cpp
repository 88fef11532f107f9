/*
 * Hands each operation unchanged to the back end held in impl_, which is chosen at construction
 * and lives as long as this object.
 */
#include "hvl_logging/HVLLoggingApi.h"

namespace hvl_logging {

HVLLoggingApi::HVLLoggingApi() : impl_(MakeLoggingBackEnd()) {}

// Takes over ownership; the pointer must not be null, because the forwarding methods use it
// unchecked.
HVLLoggingApi::HVLLoggingApi(std::unique_ptr<HVLLoggingIf> impl) : impl_(std::move(impl)) {}

HVLLoggingApi::~HVLLoggingApi() = default;

void HVLLoggingApi::InitLogging(const std::string& contextId, EHVLLogLevel level) {
    impl_->InitLogging(contextId, level);
}
bool HVLLoggingApi::IsLoggingEnabled(EHVLLogLevel level) { return impl_->IsLoggingEnabled(level); }
// No level check here or in the writes below: a direct caller reaches the back end even for a
// disabled level.
void HVLLoggingApi::LogFatal(const std::string& text) { impl_->LogFatal(text); }
void HVLLoggingApi::LogError(const std::string& text) { impl_->LogError(text); }
void HVLLoggingApi::LogWarning(const std::string& text) { impl_->LogWarning(text); }
void HVLLoggingApi::LogInfo(const std::string& text) { impl_->LogInfo(text); }
void HVLLoggingApi::LogDebug(const std::string& text) { impl_->LogDebug(text); }
void HVLLoggingApi::LogVerbose(const std::string& text) { impl_->LogVerbose(text); }
void HVLLoggingApi::CreateLogger(const std::string& name) { impl_->CreateLogger(name); }

}  // namespace hvl_logging
