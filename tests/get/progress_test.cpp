// The progress line's texts, driven directly: the line for each state of a
// transfer, its fit to the terminal's width, the summaries, and a meter
// that draws at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <string>

#include "common/text/codepage.h"
#include "cli/progress.h"

namespace {

constexpr uint64_t MIB = 1024 * 1024;
constexpr char E[] = "\xe2\x80\xa6";  // the ellipsis

std::string line_of(const progress_figures& f, uint32_t columns = 200) {
  char text[4096];
  progress_formatLine(&f, columns, text, sizeof text);
  return text;
}

progress_figures file(const char* name, uint64_t done, int64_t total, uint64_t ms) {
  progress_figures f;
  f.name = name;
  f.done = done;
  f.total = total;
  f.elapsed_ms = ms;
  return f;
}

// A file of several: number `index` of `count` (+ when not final), the run
// at `run_bytes` with it.
progress_figures of_run(progress_figures f, uint32_t index, uint32_t count, bool final,
                        uint64_t run_bytes) {
  f.index = index;
  f.count = count;
  f.count_final = final;
  f.run_bytes = run_bytes;
  return f;
}

TEST(ProgressLine, WhatEachStateOfATransferShows) {
  const struct {
    progress_figures f;
    const char* line;
  } cases[] = {
      // At once, before a byte: the bytes, and the total when known.
      {file("a.jpg", 0, -1, 0), "a.jpg  0 B"},
      {file("a.jpg", 0, 2 * MIB, 0), "a.jpg  0 B of 2.0 MiB"},
      // Below a second: no rate, no time left.
      {file("a.jpg", 65536, 2 * MIB, 999), "a.jpg  64.0 KiB of 2.0 MiB  3%"},
      {file("a.jpg", 65536, -1, 999), "a.jpg  64.0 KiB"},
      // From a second on: the rate since the start, and the time left.
      {file("a.jpg", MIB, 2 * MIB, 10000),
       "a.jpg  1.0 MiB of 2.0 MiB  50%  102.4 KiB/s  10 s left"},
      {file("a.jpg", MIB, -1, 10000), "a.jpg  1.0 MiB  102.4 KiB/s"},
      // Nothing came in a second or more: no "0 B/s", no time left.
      {file("a.jpg", 0, 2 * MIB, 5000), "a.jpg  0 B of 2.0 MiB"},
      {file("a.jpg", 0, -1, 5000), "a.jpg  0 B"},
      {file("a.jpg", 2 * MIB, 2 * MIB, 1000), "a.jpg  2.0 MiB of 2.0 MiB  100%  2.0 MiB/s"},
      {file("a.jpg", 10, 0, 1000), "a.jpg  10 B of 0 B  100%  10 B/s"},
      // One of several: its number, and after the first the run's bytes.
      {of_run(file("a.jpg", 0, -1, 0), 1, 3, true, 0), "file 1 of 3  a.jpg  0 B"},
      {of_run(file("b.jpg", 512, 1024, 0), 2, 3, true, 2560),
       "file 2 of 3  b.jpg  512 B of 1.0 KiB  50%  2.5 KiB in all"},
      {of_run(file("c.jpg", 0, 1024, 0), 3, 12, false, 4096),
       "file 3 of 12+  c.jpg  0 B of 1.0 KiB  4.0 KiB in all"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.f), c.line);
}

// The long name below cut to `a` of its a's, the ellipsis, `z` of its z's
// and the extension.
std::string cut(size_t a, size_t z, const char* ellipsis = E) {
  return std::string(a, 'a') + ellipsis + std::string(z, 'z') + ".jpg";
}

TEST(ProgressLine, FitsTheTerminalCuttingTheNameInTheMiddle) {
  const std::string long_name = std::string(40, 'a') + std::string(40, 'z') + ".jpg";
  progress_figures f = file(long_name.c_str(), MIB, 2 * MIB, 10000);
  const std::string figures = "  1.0 MiB of 2.0 MiB  50%";
  const struct {
    uint32_t columns;
    std::string line;
  } cases[] = {
      {200, long_name + figures + "  102.4 KiB/s  10 s left"},
      // 79 columns of 80: the name keeps its start and its end.
      {80, cut(14, 11) + figures + "  102.4 KiB/s  10 s left"},
      // Not 12 columns left for the name: whole fields go, the rate first.
      {60, cut(11, 7) + figures + "  10 s left"},
      {40, cut(6, 3) + figures},
      // Then the file's total, then the percent; never a field cut.
      {30, cut(7, 3) + "  1.0 MiB  50%"},
      {20, cut(4, 1) + "  1.0 MiB"},
      // With every field gone the name takes the room left, or none.
      {15, "aa" + std::string(E) + "pg  1.0 MiB"},
      {10, "1.0 MiB"},
  };
  for (const auto& c : cases) {
    std::string line = line_of(f, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LT(progress_columns(line), c.columns) << "the last column stays empty";
  }
  // Of several: the rate, the time left, the run's total, the file's
  // number go, in that order.
  const struct {
    uint32_t columns;
    std::string line;
  } parts[] = {
      {200, "file 2 of 3  " + long_name + figures + "  102.4 KiB/s  10 s left  3.0 MiB in all"},
      {84, "file 2 of 3  " + cut(8, 5) + figures + "  10 s left  3.0 MiB in all"},
      {70, "file 2 of 3  " + cut(7, 3) + figures + "  3.0 MiB in all"},
      {60, "file 2 of 3  " + cut(10, 6) + figures},
      {45, cut(9, 5) + figures},
  };
  for (const auto& c : parts)
    EXPECT_EQ(line_of(of_run(f, 2, 3, true, 3 * MIB), c.columns), c.line) << c.columns;
  // In a locale without the ellipsis, three dots.
  f.ellipsis = "...";
  EXPECT_EQ(line_of(f, 80), cut(13, 10, "...") + figures + "  102.4 KiB/s  10 s left");
}

// At any width every field shown is whole ("58%", never "5"): the parts
// of the line split at its separators are the name and fields of the
// whole line, or the bytes alone.
TEST(ProgressLine, AtAnyWidthNoFieldIsCut) {
  auto split = [](const std::string& line) {
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at; (at = line.find("  ", from)) != std::string::npos; from = at + 2)
      pieces.push_back(line.substr(from, at - from));
    pieces.push_back(line.substr(from));
    return pieces;
  };
  const progress_figures cases[] = {
      file("holiday.jpg", 1216 * 1024, 2 * MIB, 10000),
      of_run(file("holiday.jpg", 1216 * 1024, 2 * MIB, 10000), 3, 12, false, 9 * MIB),
  };
  for (const auto& f : cases) {
    std::vector<std::string> whole = split(line_of(f, 200));
    whole.push_back("1.2 MiB");  // the bytes without their total
    for (uint32_t columns = 10; columns <= 90; ++columns) {
      std::string line = line_of(f, columns);
      EXPECT_LT(progress_columns(line), columns) << line;
      std::vector<std::string> pieces = split(line);
      size_t name_at = pieces[0].rfind("file ", 0) == 0 ? 1 : 0;  // a cut name is no field
      for (size_t k = 0; k < pieces.size(); ++k) {
        if (k == name_at && pieces.size() > 1) continue;
        EXPECT_NE(std::find(whole.begin(), whole.end(), pieces[k]), whole.end())
            << columns << ": " << line;
      }
    }
  }
}

TEST(ProgressLine, WideCharactersCountTwoColumnsAndAreNeverSplit) {
  EXPECT_EQ(progress_columns("abc"), 3u);
  EXPECT_EQ(progress_columns("caf\xc3\xa9"), 4u);
  EXPECT_EQ(progress_columns("\xe5\x86\x99\xe7\x9c\x9f"), 4u) << "two ideographs";
  EXPECT_EQ(progress_columns(E), 1u);
  std::string photo;  // 40 ideographs, 80 columns
  for (int i = 0; i < 40; ++i) photo += "\xe5\x86\x99";
  photo += ".jpg";
  for (uint32_t columns = 20; columns <= 100; ++columns) {
    progress_figures f = of_run(file(photo.c_str(), MIB, 2 * MIB, 10000), 2, 9, false, 3 * MIB);
    std::string line = line_of(f, columns);
    EXPECT_LT(progress_columns(line), columns) << line;
    for (size_t at = 0; at < line.size(); ++at) {
      auto b = static_cast<unsigned char>(line[at]);
      if (b == 0xE5) {
        EXPECT_EQ(line.compare(at, 3, "\xe5\x86\x99"), 0) << "cut inside a character";
      }
    }
  }
}

// The summary of a file fits the width as the line does: the name cut in
// the middle, the rate gone before the name goes below its least.
TEST(ProgressSummary, FitsTheWidth) {
  const std::string name = std::string(20, 'a') + std::string(20, 'z') + ".jpg";
  const struct {
    uint32_t columns;
    std::string line;
  } cases[] = {
      {200, "saved " + name + ", 2.0 MiB in 3 min 3 s, 11.2 KiB/s"},
      {60, "saved " + cut(9, 5) + ", 2.0 MiB in 3 min 3 s, 11.2 KiB/s"},
      {45, "saved " + cut(7, 4) + ", 2.0 MiB in 3 min 3 s"},
      {30, "saved a, 2.0 MiB in 3 min 3 s"},
  };
  for (const auto& c : cases) {
    std::string line = progress_fitSummary(name.c_str(), 2 * MIB, 183000, c.columns, E,
                                           PROGRESS_SAVED);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LT(progress_columns(line), c.columns) << line;
  }
}

TEST(ProgressSummary, OneFileAndARunOfSeveral) {
  char text[256];
  const struct {
    const char* verb;
    const char* name;
    uint64_t bytes;
    uint64_t ms;
    const char* summary;
  } files[] = {
      {PROGRESS_SAVED, "a.jpg", 2 * MIB, 183000, "saved a.jpg, 2.0 MiB in 3 min 3 s, 11.2 KiB/s"},
      {PROGRESS_SENT, "a.jpg", 2 * MIB, 183000, "sent a.jpg, 2.0 MiB in 3 min 3 s, 11.2 KiB/s"},
      // Below a second, no rate.
      {PROGRESS_SAVED, "a.txt", 18, 200, "saved a.txt, 18 B in 0.2 s"},
      {PROGRESS_SENT, "a.txt", 18, 999, "sent a.txt, 18 B in 1.0 s"},
      // An empty file: no "0 B/s".
      {PROGRESS_SAVED, "empty", 0, 3000, "saved empty, 0 B in 3 s"},
  };
  for (const auto& c : files) {
    progress_formatSummary(c.name, c.bytes, c.ms, text, sizeof text, c.verb);
    EXPECT_STREQ(text, c.summary);
  }
  const struct {
    uint32_t finished, count;
    bool final;
    const char* summary;
  } runs[] = {
      {12, 12, true, "saved 12 files, 20.0 MiB in 3 min 3 s, 111.9 KiB/s"},
      {11, 12, true, "saved 11 of 12 files, 20.0 MiB in 3 min 3 s, 111.9 KiB/s"},
      {3, 12, false, "saved 3 of 12+ files, 20.0 MiB in 3 min 3 s, 111.9 KiB/s"},
      {1, 1, true, "saved 1 file, 20.0 MiB in 3 min 3 s, 111.9 KiB/s"},
  };
  for (const auto& c : runs) {
    progress_run run;
    run.several = true;
    run.finished = c.finished;
    run.count = c.count;
    run.count_final = c.final;
    run.bytes = 20 * MIB;
    progress_formatRunSummary(&run, 183000, text, sizeof text);
    EXPECT_STREQ(text, c.summary);
  }
}

TEST(ProgressMeter, DrawsAtOnceAndCountsTheSavedFilesOfItsRun) {
  progress_run run;
  run.enabled = true;
  run.several = true;
  run.index = 1;
  run.count = 2;
  progress_meter m;
  std::strcpy(local_codeset, "IBM-1208");  // as a program in a UTF-8 locale has it
  testing::internal::CaptureStderr();
  const std::string name = std::string("a\x1b[2J") + "\xc2\x9b" + "b";  // ESC and CSI
  progress_begin(&m, &run, name.c_str(), 7);
  std::string begun = testing::internal::GetCapturedStderr();
  EXPECT_EQ(begun, "\rfile 1 of 2  a?[2J?b  0 B of 7 B\x1b[K")
      << "drawn before any byte, the name made printable";
  EXPECT_TRUE(m.drawn);
  progress_update(&m, 7, -1);
  EXPECT_EQ(m.total, 7) << "an unknown total keeps the one known";
  testing::internal::CaptureStderr();
  progress_end(&m, true);
  std::string ended = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ended.rfind("\r\x1b[Ksaved a?[2J?b, 7 B in ", 0), 0u) << ended;
  EXPECT_EQ(run.finished, 1u);
  EXPECT_EQ(run.bytes, 7u);
  EXPECT_FALSE(m.drawn);
}

TEST(ProgressMeter, DisabledDrawsNothing) {
  progress_run run;  // not enabled
  run.several = true;
  progress_meter m;
  testing::internal::CaptureStderr();
  progress_begin(&m, &run, "x", -1);
  progress_hook(&m, 10, 20);
  progress_end(&m, true);
  progress_runEnd(&run);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(m.done, 10u) << "the figures are kept all the same";
  EXPECT_EQ(run.finished, 1u);
}

}  // namespace
