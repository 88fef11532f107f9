/*
 * Makes TestLogBackEnd the back end that hvl_logging gets from its MakeLoggingBackEnd factory.
 */
#include <memory>

#include "hvl_logging/HVLLoggingApi.h"
#include "oska_test/TestLogBackEnd.h"

namespace hvl_logging {

std::unique_ptr<HVLLoggingIf> MakeLoggingBackEnd() { return std::make_unique<oska_test::TestLogBackEnd>(); }

}  // namespace hvl_logging
