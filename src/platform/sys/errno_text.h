#pragma once
// The platform pieces name the errno texts of base as their own.
#include "base/errno_text.h"

namespace platform::sys {

using base::ErrnoText;
using base::OpError;

}  // namespace platform::sys
