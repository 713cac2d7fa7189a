// The "conn" writer kind; its writer is not built yet.
#include "logs/unbuilt.h"
#include "logs/writers.h"

namespace logs {

std::unique_ptr<Logger> NewConn() { return std::make_unique<unbuiltWriter>("conn"); }

}  // namespace logs
