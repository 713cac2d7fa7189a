#pragma once
// A writer kind whose writer is not part of this build yet: it is registered so
// that the table of kinds is complete, and refuses to be configured.
#include <string>

#include "logs/log.h"

namespace logs {

class unbuiltWriter : public Logger {
 public:
  explicit unbuiltWriter(std::string kind) : kind_(std::move(kind)) {}
  void Destroy() override {}
  void Flush() override {}
  base::Error Init(const std::string&) override {
    return base::Error("logs: the " + kind_ + " writer is not available in this build");
  }
  base::Error WriteMsg(Time, const std::string&, int) override { return {}; }

 private:
  std::string kind_;
};

}  // namespace logs
