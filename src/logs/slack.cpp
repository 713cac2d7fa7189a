// The "slack" writer kind; its writer is not built yet.
#include "logs/unbuilt.h"
#include "logs/writers.h"

namespace logs {

std::unique_ptr<Logger> newSLACKWriter() { return std::make_unique<unbuiltWriter>("slack"); }

}  // namespace logs
