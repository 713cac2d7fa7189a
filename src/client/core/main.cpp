// The client core's executable: everything lives in the core library.
#include <cstdio>
#include <cstdlib>

#include "base/settings.h"
#include "client/core/startup.h"

int main(int argc, char** argv) {
  const int status = core::Main(argc, argv, base::BuildSettings());
  // The process ends as it is: no deactivation, no clean-up of the services'
  // threads, routes or interfaces.
  std::fflush(nullptr);
  std::_Exit(status);
}
