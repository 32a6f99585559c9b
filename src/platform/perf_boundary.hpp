#pragma once

// A marker plugin: its initialisation takes a start-up trace mark with its
// label, so consecutive boundaries bracket the plugin registered between
// them. It does nothing else.

#include <memory>

#include "lib/core/perf.hpp"
#include "platform/plugin.hpp"

namespace tirn::platform {

class PerfPluginBoundary final : public Plugin {
 public:
  PerfPluginBoundary(std::shared_ptr<perf::PerfTrace> trace, const char* label)
      : trace_(std::move(trace)), label_(label) {}

  std::string_view name() const override { return label_; }
  Status initialize(AppHandle&, const Json&) override {
    trace_->mark(label_);
    return ok_status();
  }

 private:
  std::shared_ptr<perf::PerfTrace> trace_;
  const char* label_;
};

}  // namespace tirn::platform
