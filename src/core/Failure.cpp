/*
 * Prints a failure as its message alone, without the error number.
 */
#include "core/Failure.h"

#include <ostream>

namespace corvalis {

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.message();
}

}  // namespace corvalis
