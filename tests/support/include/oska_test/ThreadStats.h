#pragma once

#include <optional>
#include <string>

namespace oska_test {

// Voluntary context switches of this process's thread named `name` (as set by
// pthread_setname_np): each sleep that ended counts one. Nothing when no thread has the
// name; the first one found when several have.
std::optional<long> SleepsOfThread(const std::string& name);

}  // namespace oska_test
