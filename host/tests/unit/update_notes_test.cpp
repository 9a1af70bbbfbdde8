/*
 * Checks shown_notes, which turns release notes into the text the update dialog displays. Bytes a
 * text view refuses become a three-byte replacement. Text past kShownNotesBytes is dropped at a
 * character boundary and followed by kMarker. Runs with no white space that are longer than
 * kLongestShownRun are broken by a newline. A table of inputs and expected outputs covers each
 * rule, and a second test checks that the byte bound and the line limit hold together on a
 * megabyte with nowhere to wrap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "shell/update_dialog.h"

namespace talvora::shell {
namespace {

constexpr std::string_view kMarker =
    "\n\n[\xE2\x80\xA6 cut here: the dialog shows the first 64 KiB of the notes]";
// Both byte strings are three bytes long, which the straddling, replacement and run cases depend
// on.
constexpr std::string_view kEuro = "\xE2\x82\xAC";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The expected output for notes that overflow: the kept text followed by the marker.
std::string cut(std::string shown) {
  return shown + std::string(kMarker);
}

TEST(UpdateNotes, WhatTheDialogShows) {
  // The assertion below holds only when kShownNotesBytes leaves 1 over a multiple of 5, and then
  // the trailing "w" fills the bound exactly.
  const std::string words = repeat("word ", kShownNotesBytes / 5) + "w";  // exactly the bound
  ASSERT_EQ(words.size(), kShownNotesBytes);
  // In "a megabyte", 200,000 copies of five bytes make 1,000,000 bytes, cut to the same prefix as
  // "one byte over". In "replacements", each of 20,000 NUL-and-space pairs grows from two bytes to
  // four, so 80,000 bytes would be shown and the cut keeps whole pairs. "spaces end runs" passes
  // only if a tab ends a run and 2000 bytes fit within kLongestShownRun.
  struct Case {
    const char* name;
    std::string notes, shown;
  } cases[] = {
      {"empty", "", ""},
      {"short", "Faster answers.\n- fewer crashes \xE2\x82\xAC",
       "Faster answers.\n- fewer crashes \xE2\x82\xAC"},
      {"at the bound", words, words},
      // What a text view refuses: a NUL, a stray continuation byte, a cut sequence at the end.
      {"NUL", std::string("a\0b", 3), "a" + std::string(kReplacement) + "b"},
      {"stray byte", "a\x80z", "a" + std::string(kReplacement) + "z"},
      {"cut sequence", "end \xE2\x82", "end " + std::string(kReplacement)},
      {"one byte over", words + "s", cut(words)},
      {"a megabyte", repeat("word ", 200'000), cut(repeat("word ", kShownNotesBytes / 5) + "w")},
      // A character that would straddle the bound is left out whole.
      {"straddling by 2", std::string(kShownNotesBytes - 2, ' ') + std::string(kEuro) + " and more",
       cut(std::string(kShownNotesBytes - 2, ' '))},
      {"straddling by 1", std::string(kShownNotesBytes - 1, ' ') + std::string(kEuro),
       cut(std::string(kShownNotesBytes - 1, ' '))},
      // Replacements count with their three bytes.
      {"replacements", repeat(std::string("\0 ", 2), 20'000),
       cut(repeat(std::string(kReplacement) + " ", kShownNotesBytes / 4))},
      // Long runs without white space go on new lines, between characters.
      {"run at the limit", std::string(kLongestShownRun, 'x') + " y",
       std::string(kLongestShownRun, 'x') + " y"},
      {"run over the limit", std::string(kLongestShownRun + 1, 'x'),
       std::string(kLongestShownRun, 'x') + "\nx"},
      {"run of euros", repeat(kEuro, 1000),
       repeat(kEuro, kLongestShownRun / 3) + "\n" + repeat(kEuro, 1000 - kLongestShownRun / 3)},
      {"spaces end runs", repeat(std::string(2000, 'x') + "\t", 3),
       repeat(std::string(2000, 'x') + "\t", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(shown_notes(c.notes), c.shown) << c.name;
}

TEST(UpdateNotes, AMegabyteWithNowhereToWrapIsShownInShortLinesWithinTheBound) {
  // 1,000,000 bytes with no white space must be both cut at the bound and broken into lines.
  const std::string shown = shown_notes(std::string(1'000'000, 'x'));
  ASSERT_TRUE(shown.ends_with(kMarker));
  const std::string body = shown.substr(0, shown.size() - kMarker.size());
  // The inserted newlines count toward the bound: the body is exactly kShownNotesBytes long, not
  // that many x bytes plus newlines.
  EXPECT_EQ(body.size(), kShownNotesBytes);
  size_t line = 0;
  for (char c : body) {
    // line counts the bytes since the last newline.
    line = c == '\n' ? 0 : line + 1;
    ASSERT_LE(line, kLongestShownRun);
  }
  // Together with the size check, this proves the body holds nothing but x and newlines.
  EXPECT_EQ(std::count(body.begin(), body.end(), 'x') + std::count(body.begin(), body.end(), '\n'),
            static_cast<long>(kShownNotesBytes));
}

}  // namespace
}  // namespace talvora::shell
