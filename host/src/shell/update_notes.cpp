/*
 * Turns update notes into the text the dialog shows. It copies them one UTF-8 sequence at a time,
 * putting kReplacement in place of invalid sequences and NUL. It forces a newline into any run of
 * non-space bytes longer than kLongestShownRun, and stops at kShownNotesBytes with kCutMarker
 * appended.
 */
#include <algorithm>

#include "platform/utf8.h"
#include "shell/update_dialog.h"

namespace talvora::shell {

std::string shown_notes(std::string_view notes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  constexpr std::string_view kCutMarker =
      "\n\n[\xE2\x80\xA6 cut here: the dialog shows the first 64 KiB of the notes]";
  static_assert(kShownNotesBytes == 64 * 1024, "the marker names the bound");
  std::string out;
  out.reserve(std::min(notes.size(), kShownNotesBytes) + kCutMarker.size());
  size_t run = 0;  // bytes since the last white space
  while (!notes.empty()) {
    const platform::Utf8Sequence seq = platform::utf8_sequence(notes);
    const std::string_view piece =
        seq.valid && notes[0] != '\0' ? notes.substr(0, seq.length) : kReplacement;
    const bool space = piece == " " || piece == "\t" || piece == "\n" || piece == "\r";
    // Example: with run one below kLongestShownRun, a two-byte letter breaks the line, and the
    // counting restarts from that letter.
    const bool breaking = !space && run + piece.size() > kLongestShownRun;
    // The forced newline counts as one byte here; the appended marker may take the result past
    // kShownNotesBytes, which the reserve above allows for.
    if (out.size() + breaking + piece.size() > kShownNotesBytes) {
      out.append(kCutMarker);
      break;
    }
    if (breaking) {
      out.push_back('\n');
      run = 0;
    }
    out.append(piece);
    run = space ? 0 : run + piece.size();
    notes.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace talvora::shell
