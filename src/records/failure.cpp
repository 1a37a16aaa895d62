// The run-time failure: the failure report on standard error, the exit
// routine, and the stop of the run.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel {
namespace records_detail {

namespace {

StopHook g_stop_hook = nullptr;
bool g_failing = false;
bool g_process_exiting = false;
Direction g_lately = Direction::none;
bool g_layout_active = false;
std::string_view g_layout_text;

[[noreturn]] void stop_run(int status) {
  if (g_stop_hook != nullptr) {
    g_failing = false;
    g_stop_hook(status);
  }
  std::fflush(nullptr);
  // exit() must not be called again from inside an atexit routine.
  if (g_process_exiting) ::_exit(status);
  std::exit(status);
}

void append_reason(std::string& out, const Reason& reason) {
  switch (reason.kind) {
    case Reason::Kind::os_error:
      out += std::strerror(reason.code);
      break;
    case Reason::Kind::end_of_file:
      out += "end of file";
      break;
    case Reason::Kind::own:
      out += reason.text;
      break;
  }
}

}  // namespace

void note_operation(Direction d) { g_lately = d; }

LayoutInProgress::LayoutInProgress(std::string_view layout_text)
    : saved_(g_layout_text), saved_active_(g_layout_active) {
  g_layout_text = layout_text;
  g_layout_active = true;
}

LayoutInProgress::~LayoutInProgress() {
  g_layout_text = saved_;
  g_layout_active = saved_active_;
}

bool failure_in_progress() { return g_failing; }
bool stop_hook_set() { return g_stop_hook != nullptr; }
void mark_process_exiting() { g_process_exiting = true; }

void report_failure(std::string_view context, const Reason& reason, int unit,
                    const std::string* name) {
  if (g_failing) stop_run(1);  // a failure while closing after a failure
  g_failing = true;

  std::string report;
  report += context;
  report += ": ";
  append_reason(report, reason);
  report += '\n';
  report += "apparent state: unit ";
  report += std::to_string(unit);
  if (name != nullptr) {
    report += " named ";
    report += *name;
  } else {
    report += " (unnamed)";
  }
  report += '\n';
  if (g_layout_active) {
    report += "last format: ";
    report += g_layout_text;
    report += '\n';
  }
  switch (g_lately) {
    case Direction::none:
      report += "lately writing direct unformatted external IO\n";
      break;
    case Direction::reading:
      report += "lately reading sequential formatted external IO\n";
      break;
    case Direction::writing:
      report += "lately writing sequential formatted external IO\n";
      break;
  }
  std::fflush(stderr);
  write_fully(2, report.data(), report.size());
  close_all_channels();
  std::fflush(stderr);
  stop_run(1);
}

}  // namespace records_detail

void runtime_failure(std::string_view context, const Reason& reason, int unit) {
  using namespace records_detail;
  const std::string* name = nullptr;
  std::string kept;
  if (valid_unit(unit)) {
    const Channel& c = channel(unit);
    if (c.has_name) {
      kept = c.name;
      name = &kept;
    }
  }
  report_failure(context, reason, unit, name);
}

void set_stop_hook(StopHook hook) { records_detail::g_stop_hook = hook; }

void end_run(int status) {
  close_all_channels();
  records_detail::stop_run(status);
}

}  // namespace quvel
