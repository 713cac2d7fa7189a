#pragma once
// Files that hold state (rules, settings) are replaced whole: the new document
// goes to a temporary file beside the old one and is renamed over it, so a
// reader, or the next start after a crash, finds either the old document or
// the new one, never a part of either.
#include <string>
#include <string_view>

namespace platform::sys {

// The step of a replacement that failed.
enum class StateFileStep {
  kNone,
  kCreate,  // the temporary file could not be made (or the path is empty)
  kWrite,   // writing it failed
  kSync,    // flushing it to the disk failed
  kClose,   // closing it failed
  kRename,  // it could not take the file's name
};

struct StateFileError {
  StateFileStep step = StateFileStep::kNone;
  int err = 0;      // the errno value of the failing call
  std::string tmp;  // the temporary file's path ("" for an empty path)
  explicit operator bool() const { return step != StateFileStep::kNone; }
};

// Replaces the file at `path` with `text`. The temporary file is "<path>.tmp";
// one left over by an earlier failure is removed first and the new one is
// made exclusively, so a link planted at that name is never written through.
// On any failure the temporary file is removed and the old document stays.
// Callers serialise replacements of one path.
StateFileError ReplaceStateFile(const std::string& path, std::string_view text);

}  // namespace platform::sys
