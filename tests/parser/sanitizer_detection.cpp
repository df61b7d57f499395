// Compiled (not run) by the SanitizerDetection tests with each compiler that
// is installed, with and without a sanitizer: the worker's address-space
// limit, which a sanitizer's shadow memory cannot live under, must be off
// exactly when one is on, whichever compiler says so.
#include "service/worker.h"

static_assert(parser::SANITIZED_BUILD == EXPECT_SANITIZED);
static_assert(parser::ADDRESS_SPACE_LIMIT_USABLE == !EXPECT_SANITIZED);

int main() {
    return 0;
}
