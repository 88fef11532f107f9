/*
 * Builds the aralog back end; the caller owns the returned object.
 */
#include "aralog/HVLLoggingAralogImpl.h"
#include "hvl_logging/HVLLoggingApi.h"

namespace hvl_logging {

std::unique_ptr<HVLLoggingIf> MakeLoggingBackEnd() { return std::make_unique<HVLLoggingAralogImpl>(); }

}  // namespace hvl_logging
