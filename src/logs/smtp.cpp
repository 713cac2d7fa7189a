// The "smtp" writer kind; its writer is not built yet.
#include "logs/unbuilt.h"
#include "logs/writers.h"

namespace logs {

std::unique_ptr<Logger> newSMTPWriter() { return std::make_unique<unbuiltWriter>("smtp"); }

}  // namespace logs
