// The run-time failure: what its report shows, taken when it happens, and
// the end of a run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "records/channel_table.h"
#include "records/records.h"

namespace quvel {
namespace records_detail {

namespace {

// Keeps notes of the latest operation and of the layout in progress, and takes them into a
// RunFailure while it is being constructed. note_operation and LayoutInProgress must therefore run
// before the work that may fail. runtime_failure throws the finished object, whose report is put
// together from what it holds; end_run shuts the run down.
Direction g_lately = Direction::none;
int g_lately_unit = kStderrChannel;
bool g_layout_active = false;
std::string_view g_layout_text;

// The "lately" line without its line feed.
std::string_view lately_words(Direction d) {
  switch (d) {
    case Direction::reading:
      return "lately reading sequential formatted external IO";
    case Direction::writing:
      return "lately writing sequential formatted external IO";
    case Direction::none:
      break;
  }
  // Direction::none, the initial value, also ends here, so a failure before any noted operation
  // still gets a line.
  return "lately writing direct unformatted external IO";
}

}  // namespace

void note_operation(Direction d, int unit) {
  g_lately = d;
  g_lately_unit = unit;
}

// Only a view is kept, so the layout's characters must outlive this object. Saving the outer pair
// lets scopes nest: the destructor brings the enclosing layout back.
LayoutInProgress::LayoutInProgress(std::string_view layout_text)
    : saved_(g_layout_text), saved_active_(g_layout_active) {
  g_layout_text = layout_text;
  g_layout_active = true;
}

LayoutInProgress::~LayoutInProgress() {
  g_layout_text = saved_;
  g_layout_active = saved_active_;
}

}  // namespace records_detail

RunFailure::RunFailure(std::string_view context, const Reason& reason, int unit,
                       const std::string* name)
    : context_(context), reason_(reason), unit_(unit) {
  using namespace records_detail;
  if (name != nullptr) {
    has_name_ = true;
    name_ = *name;
  }
  // Read now because unwinding runs ~LayoutInProgress before a handler sees the exception.
  if (g_layout_active) {
    has_layout_ = true;
    layout_ = g_layout_text;
  }
  lately_ = lately_words(g_lately);
  // Unnamed unit 5 failing in "fmt" at the end of the file gives "unit 5: fmt: end of file".
  summary_ = has_name_ ? name_ : "unit " + std::to_string(unit_);
  summary_ += ": ";
  summary_ += context_;
  summary_ += ": ";
  summary_ += reason_text();
}

namespace {

const std::string* current_name(int unit) {
  using namespace records_detail;
  // Checked before the lookup, since a failure may concern a number that is no valid unit; it then
  // counts as unnamed.
  if (!valid_unit(unit)) return nullptr;
  const Channel& c = channel(unit);
  return c.has_name ? &c.name : nullptr;
}

}  // namespace

RunFailure::RunFailure(std::string_view context, const Reason& reason, int unit)
    : RunFailure(context, reason, unit, current_name(unit)) {}

std::string RunFailure::reason_text() const {
  switch (reason_.kind) {
    case Reason::Kind::os_error:
      return std::strerror(reason_.code);
    case Reason::Kind::end_of_file:
      return "end of file";
    case Reason::Kind::own:
      break;
  }
  return std::string(reason_.text);
}

std::string RunFailure::report() const {
  std::string report;
  report += context_;
  report += ": ";
  report += reason_text();
  report += '\n';
  report += "apparent state: unit ";
  report += std::to_string(unit_);
  if (has_name_) {
    report += " named ";
    report += name_;
  } else {
    report += " (unnamed)";
  }
  report += '\n';
  if (has_layout_) {
    report += "last format: ";
    report += layout_;
    report += '\n';
  }
  report += lately_;
  report += '\n';
  return report;
}

void runtime_failure(std::string_view context, const Reason& reason, int unit) {
  throw RunFailure(context, reason, unit);
}

// Returns the failure instead of throwing it. An allocation belongs to no unit, so the last noted
// one stands in.
RunFailure memory_failure() {
  return RunFailure("memory", Reason::own("cannot allocate"), records_detail::g_lately_unit);
}

void end_run(int status) {
  close_all_channels_quietly();
  std::fflush(nullptr);
  // std::exit does not unwind the stack: destructors of callers' locals do not run.
  std::exit(status);
}

}  // namespace quvel
