// The client core's executable: everything lives in the core library.
#include "base/settings.h"
#include "client/core/startup.h"

int main(int argc, char** argv) { return core::Main(argc, argv, base::BuildSettings()); }
