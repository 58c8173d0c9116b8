// vorn_ls with each way into OBEX mode (-m) against the emulated phone of
// each family (--family): the table of modes and families, auto, a phone
// left in OBEX mode, and a line that speaks OBEX from its first byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_FAILED = 255;  // -1 as the shell sees it

// What the phone heard and said after the last DISCONNECT request and its
// response.
std::vector<std::string> after_disconnect(const std::vector<std::string>& t) {
  size_t last = t.size();
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].rfind("req 81", 0) == 0) last = i;
  std::vector<std::string> out;
  for (size_t i = last + 1; i < t.size(); ++i)
    if (t[i].rfind("rsp ", 0) != 0) out.push_back(t[i]);
  return out;
}

// The family's way out of OBEX mode, as the phone's transcript shows it
// after the last DISCONNECT: "OK" at once, or "AT" or "+++" answered "OK".
std::vector<std::string> way_back(const std::string& family) {
  if (family == "motorola") return {"at AT", "say OK"};
  if (family == "siemens") return {"at +++", "say OK"};
  return {"say OK"};
}

// The AT commands the phone heard, in order.
std::vector<std::string> commands(const std::vector<std::string>& t) {
  std::vector<std::string> out;
  for (const auto& l : t)
    if (l.rfind("at ", 0) == 0) out.push_back(l.substr(3));
  return out;
}

std::string refused(const std::string& command, const std::string& others) {
  return "ERR: The phone answered ERROR to " + command + ". Try --mode auto (or " + others + ").\n";
}

struct ModeCase {
  std::string mode;  // "": no -m (a serial device's own: ericsson)
  std::string family;
  std::string err;  // empty: it works
};

class ModeTable : public ProgramFixture<testing::TestWithParam<ModeCase>> {};

// A family's phone refuses another family's switch with ERROR, and the run
// ends on that answer: nothing more is sent (no DISCONNECT for a phone that
// might have switched), no bound is waited out.
TEST_P(ModeTable, WorksOrSaysWhatToTry) {
  const ModeCase& c = GetParam();
  plant(root_, {{"notes.txt", "hello"}});
  ASSERT_TRUE(start_phone({"--family", c.family}));
  std::vector<std::string> args = {phone_->device(), "/"};
  if (!c.mode.empty()) args.insert(args.begin(), {"-m", c.mode});
  RunResult r = run(VORN_LS_PATH, args);
  std::printf("[ mode %-8s family %-8s ] %s after %lld ms\n", c.mode.c_str(), c.family.c_str(),
              c.err.empty() ? "works" : "message", static_cast<long long>(r.elapsed_ms));
  std::vector<std::string> t = transcript();
  if (c.err.empty()) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "notes.txt\t5\n");
    EXPECT_EQ(after_disconnect(t), way_back(c.family));
    return;
  }
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, c.err);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "say ERROR") << "something was sent after the refusal";
  EXPECT_EQ(count_lines_starting(t, "req "), 0u);
}

std::vector<ModeCase> mode_cases() {
  const std::vector<std::string> families = {"ericsson", "cprot", "motorola", "siemens"};
  const std::vector<std::string> commands = {"AT*EOBEX", "AT+CPROT=0", "AT+MODE=22", "AT^SQWE=0"};
  const std::vector<std::string> others = {"cprot, motorola, siemens", "ericsson, motorola, siemens",
                                           "ericsson, cprot, siemens", "ericsson, cprot, motorola"};
  std::vector<ModeCase> out;
  for (size_t m = 0; m < families.size(); ++m)
    for (const auto& f : families)
      out.push_back({families[m], f, families[m] == f ? "" : refused(commands[m], others[m])});
  for (const auto& f : families) out.push_back({"auto", f, ""});
  // The default reaches every family: on ERROR to AT*EOBEX it goes on as
  // auto does.
  for (const auto& f : families) out.push_back({"", f, ""});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTable, testing::ValuesIn(mode_cases()),
                         [](const testing::TestParamInfo<ModeCase>& p) {
                           std::string mode = p.param.mode.empty() ? "default" : p.param.mode;
                           return mode + "_on_" + p.param.family;
                         });

class ModeProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    plant(root_, {{"notes.txt", "hello"}});
  }
  RunResult ls(const std::string& mode) {
    return run(VORN_LS_PATH, {"-m", mode, phone_->device(), "/"});
  }
};

// Auto asks first what the first families answer, then the maker: at most
// three questions, then the family's own switch.
TEST_F(ModeProgram, AutoAsksAtMostThreeQuestions) {
  const struct {
    std::string family;
    std::vector<std::string> asked;
  } cases[] = {
      {"ericsson", {"AT*EOBEX=?", "AT*EOBEX"}},
      {"cprot", {"AT*EOBEX=?", "AT+CPROT=?", "AT+CPROT=0"}},
      {"motorola", {"AT*EOBEX=?", "AT+CPROT=?", "AT+CGMI", "AT+MODE=22"}},
      {"siemens", {"AT*EOBEX=?", "AT+CPROT=?", "AT+CGMI", "AT^SQWE=0", "AT^SQWE=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    ASSERT_TRUE(start_phone({"--family", c.family}));
    RunResult r = ls("auto");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "notes.txt\t5\n");
    std::vector<std::string> asked = commands(transcript());
    ASSERT_GE(asked.size(), 1u);
    EXPECT_EQ(asked.front(), "ATZ");  // the modem test comes first, as always
    asked.erase(asked.begin());
    if (c.family == "motorola" || c.family == "siemens") asked.pop_back();  // the way back
    EXPECT_EQ(asked, c.asked);
  }
}

// The default is today's dialogue, byte for byte on the wire.
TEST_F(ModeProgram, TheDefaultIsEricsson) {
  ASSERT_TRUE(start_phone());
  RunResult r = run(VORN_LS_PATH, {phone_->device(), "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(commands(transcript()), (std::vector<std::string>{"ATZ", "AT*EOBEX"}));
  EXPECT_TRUE(back_in_command_mode(transcript()));
}

// The default on a serial device: a phone that takes AT*EOBEX hears what
// -m ericsson sends, nothing more; one that answers it ERROR is asked as
// auto asks (without AT*EOBEX=?, answered already) and switched its
// family's way, in the same run. A phone of no family known gets the
// first refusal as the answer; -m ericsson never goes on.
TEST_F(ModeProgram, TheDefaultGoesOnAfterAnErrorToTheFirstSwitch) {
  const struct {
    std::vector<std::string> phone;
    std::vector<std::string> mode;
    std::vector<std::string> heard;  // after ATZ
    std::string err;                 // empty: it works
  } cases[] = {
      {{"--family", "ericsson"}, {}, {"AT*EOBEX"}, ""},
      {{"--family", "cprot"}, {}, {"AT*EOBEX", "AT+CPROT=?", "AT+CPROT=0"}, ""},
      {{"--family", "motorola"}, {}, {"AT*EOBEX", "AT+CPROT=?", "AT+CGMI", "AT+MODE=22", "AT"}, ""},
      {{"--family", "siemens"},
       {},
       {"AT*EOBEX", "AT+CPROT=?", "AT+CGMI", "AT^SQWE=0", "AT^SQWE=3", "+++"},
       ""},
      // A NO CARRIER is the first family's own refusal: no other question.
      {{"--family", "ericsson", "--answer", "AT*EOBEX", "NO CARRIER"},
       {},
       {"AT*EOBEX"},
       "ERR: The phone answered NO CARRIER to AT*EOBEX. Try --mode auto (or cprot, motorola, "
       "siemens).\n"},
      {{"--family", "cprot"},
       {"-m", "ericsson"},
       {"AT*EOBEX"},
       refused("AT*EOBEX", "cprot, motorola, siemens")},
      {{"--family", "ericsson", "--answer", "AT*EOBEX", "ERROR", "--answer", "AT+CGMI", "Acme|OK"},
       {},
       {"AT*EOBEX", "AT+CPROT=?", "AT+CGMI"},
       refused("AT*EOBEX", "cprot, motorola, siemens")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone[1] + (c.mode.empty() ? "" : " -m " + c.mode[1]) +
                 (c.phone.size() > 2 ? " " + c.phone[3] : ""));
    ASSERT_TRUE(start_phone(c.phone));
    std::vector<std::string> args = c.mode;
    args.push_back(phone_->device());
    args.push_back("/");
    RunResult r = run(VORN_LS_PATH, args);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.err.empty() ? 0 : STATUS_FAILED);
    if (c.err.empty()) {
      EXPECT_EQ(r.out, "notes.txt\t5\n");
    }
    std::vector<std::string> heard = commands(transcript());
    ASSERT_GE(heard.size(), 1u);
    EXPECT_EQ(heard.front(), "ATZ");
    heard.erase(heard.begin());
    EXPECT_EQ(heard, c.heard);
  }
}

struct StuckCase {
  std::string family;
  std::string mode;  // "": the default
  // The line answers the DISCONNECT in OBEX mode and stays there, without
  // a word: the modes that guess use it there, as none (only -m siemens
  // knows the "+++" that would take it back, which costs a second and more
  // of silence on every line that speaks OBEX only).
  bool used_in_obex_mode = false;
};

class LeftInObexMode : public ProgramFixture<testing::TestWithParam<StuckCase>> {};

// A phone an earlier run left in OBEX mode takes the modem test for the
// start of a packet; each mode brings it back its family's way, and a
// second run finds it in command mode. A Siemens phone under a mode that
// guesses is used in OBEX mode, each run.
TEST_P(LeftInObexMode, IsBroughtBackInEachMode) {
  const StuckCase& c = GetParam();
  plant(root_, {{"notes.txt", "hello"}});
  ASSERT_TRUE(start_phone({"--family", c.family, "--start-in-obex", "--strict-framing"}));
  for (int run_no = 0; run_no < 2; ++run_no) {
    std::vector<std::string> args = {phone_->device(), "/"};
    if (!c.mode.empty()) args.insert(args.begin(), {"-m", c.mode});
    RunResult r = run(VORN_LS_PATH, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "notes.txt\t5\n");
  }
  std::vector<std::string> t = transcript();
  if (c.used_in_obex_mode) {
    // Each run's question and its own: no AT at all.
    EXPECT_EQ(count_lines_starting(t, "req 81"), 4u);
    EXPECT_EQ(count_lines_starting(t, "at "), 0u);
    EXPECT_EQ(after_disconnect(t), std::vector<std::string>{});
    return;
  }
  // The recovery's DISCONNECT, answered in OBEX mode, and the two runs'.
  EXPECT_EQ(count_lines_starting(t, "req 81"), 3u);
  EXPECT_EQ(after_disconnect(t), way_back(c.family));
}

INSTANTIATE_TEST_SUITE_P(Families, LeftInObexMode,
                         testing::Values(StuckCase{"ericsson", "ericsson"},
                                         StuckCase{"ericsson", "auto"}, StuckCase{"ericsson", ""},
                                         StuckCase{"cprot", "cprot"}, StuckCase{"cprot", "auto"},
                                         StuckCase{"cprot", ""}, StuckCase{"motorola", "motorola"},
                                         StuckCase{"motorola", "auto"}, StuckCase{"motorola", ""},
                                         StuckCase{"siemens", "siemens"},
                                         StuckCase{"siemens", "auto", true},
                                         StuckCase{"siemens", "", true}),
                         [](const testing::TestParamInfo<StuckCase>& p) {
                           std::string mode = p.param.mode.empty() ? "default" : p.param.mode;
                           return mode + "_on_" + p.param.family;
                         });

// A line that speaks OBEX from its first byte: mode none sends no AT at
// all, and the line stays in OBEX mode for the next run.
TEST_F(ModeProgram, NoneSpeaksObexFromTheFirstByte) {
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--start-in-obex"}}) {
    std::vector<std::string> args = {"--obex-only"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(start_phone(args));
    for (int run_no = 0; run_no < 2; ++run_no) {
      RunResult r = ls("none");
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "notes.txt\t5\n");
    }
    std::vector<std::string> t = transcript();
    EXPECT_EQ(count_lines_starting(t, "at "), 0u);
    EXPECT_EQ(count_lines_starting(t, "say "), 0u);
    EXPECT_EQ(opcodes(t), (std::vector<std::string>{"80", "83", "81", "80", "83", "81"}));
  }
}

// The default and auto on a line that speaks OBEX from its first byte: it
// drops the two AT commands as parts of packets that never complete,
// answers the DISCONNECT that asks whether it speaks OBEX, and no "OK"
// follows; it is used as none, the CONNECT at once. Each run does so (the
// line stays in OBEX mode), one left with an OBEX connection open too.
TEST_F(ModeProgram, TheModesThatGuessUseALineThatSpeaksObexOnlyAsNone) {
  for (const std::string mode : {"", "auto"}) {
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--start-in-obex"}}) {
      SCOPED_TRACE((mode.empty() ? "default" : mode) + (extra.empty() ? "" : " " + extra[0]));
      std::vector<std::string> args = {"--obex-only"};
      args.insert(args.end(), extra.begin(), extra.end());
      ASSERT_TRUE(start_phone(args));
      for (int run_no = 0; run_no < 2; ++run_no) {
        std::vector<std::string> ls_args = {phone_->device(), "/"};
        if (!mode.empty()) ls_args.insert(ls_args.begin(), {"-m", mode});
        RunResult r = run(VORN_LS_PATH, ls_args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "notes.txt\t5\n");
      }
      std::vector<std::string> t = transcript();
      EXPECT_EQ(count_lines_starting(t, "drop 0d 0d 0d 41 54 5a 0d"), 2u) << "ATZ, each run";
      EXPECT_EQ(count_lines_starting(t, "drop 41 54 2b 43 42 43 0d"), 2u) << "AT+CBC, each run";
      EXPECT_EQ(count_lines_starting(t, "drop "), 4u) << "nothing else was sent as text";
      EXPECT_EQ(count_lines_starting(t, "at "), 0u);
      EXPECT_EQ(count_lines_starting(t, "say "), 0u);
      EXPECT_EQ(opcodes(t),
                (std::vector<std::string>{"81", "80", "83", "81", "81", "80", "83", "81"}));
    }
  }
}

// A line that answers nothing at all: under the default and auto the phone
// hears the two commands and the line ended after the DISCONNECT that asked
// for OBEX, and the run says so; no switch command follows. -m ericsson
// keeps its dialogue and its message.
TEST_F(ModeProgram, ALineThatAnswersNothingIsNamed) {
  const struct {
    std::string mode;
    std::vector<std::string> heard;
    bool says_not_answering;
  } cases[] = {
      {"", {"ATZ", "AT+CBC"}, true},
      {"auto", {"ATZ", "AT+CBC"}, true},
      {"ericsson", {"ATZ", "AT+CBC", "AT*EOBEX"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(start_phone({"--silent"}));
    std::vector<std::string> args = {phone_->device(), "/"};
    if (!c.mode.empty()) args.insert(args.begin(), {"-m", c.mode});
    RunResult r = run(VORN_LS_PATH, args);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.out, "");
    std::string dev = phone_->device();
    if (c.says_not_answering) {
      EXPECT_EQ(r.err, "ERR: The phone does not answer on " + dev +
                           ": is it on, and is this its modem port?\n");
    } else {
      EXPECT_EQ(r.err.rfind("ERR: OBEX connect failed.\nCheck that the phone is on", 0), 0u)
          << r.err;
    }
    // The DISCONNECT's bytes, ended as a line, are a command to it.
    std::vector<std::string> heard = commands(transcript());
    std::vector<std::string> text;
    for (const auto& h : heard)
      if (h.rfind("AT", 0) == 0) text.push_back(h);
    EXPECT_EQ(text, c.heard);
    EXPECT_EQ(heard.size(), c.heard.size() + 1) << "one line more: the DISCONNECT's";
  }
}

// The wrong side of the table's edge: AT commands to a line that speaks
// OBEX only, and OBEX to a phone in command mode, each say what to try.
TEST_F(ModeProgram, ALineOfTheOtherKindSaysWhatToTry) {
  ASSERT_TRUE(start_phone({"--obex-only"}));
  RunResult r = ls("ericsson");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: The phone answers OBEX but no AT command: the line speaks OBEX already. Try "
            "--mode none.\n");
  ASSERT_TRUE(start_phone({"--family", "cprot"}));
  r = ls("none");
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: The phone echoed the OBEX CONNECT: its line is in AT command mode. Try --mode "
            "auto (or ericsson, cprot, motorola, siemens).\n");
}

// A wrong answer to the switch, or a CONNECT to one of auto's questions,
// ends the run on it with a message that names it, well within the run's
// bound (each wait a few seconds): no OBEX request reaches the phone but
// the DISCONNECT for one that said CONNECT and may have switched.
TEST_F(ModeProgram, AWrongAnswerToTheSwitchIsNamed) {
  const struct {
    std::vector<std::string> phone;
    std::string mode;
    std::string err;
    size_t requests;  // OBEX requests the phone answered
  } cases[] = {
      {{"--answer", "AT*EOBEX", "OK"},
       "ericsson",
       "ERR: The phone answered OK to AT*EOBEX instead of CONNECT. Try --mode auto (or cprot, "
       "motorola, siemens).\n",
       0},
      {{"--answer", "AT*EOBEX", "CONNECT|ERROR"},
       "ericsson",
       "ERR: The phone answered CONNECT to AT*EOBEX, then ERROR: it did not switch to OBEX mode. "
       "Try --mode auto (or cprot, motorola, siemens).\n",
       0},
      {{"--family", "cprot", "--answer", "AT+CPROT=0", "OK"},
       "cprot",
       "ERR: The phone answered OK to AT+CPROT=0 instead of CONNECT. Try --mode auto (or "
       "ericsson, motorola, siemens).\n",
       0},
      {{"--family", "motorola", "--answer", "AT+MODE=22", "CONNECT"},
       "motorola",
       "ERR: The phone answered CONNECT to AT+MODE=22 instead of OK. Try --mode auto (or "
       "ericsson, cprot, siemens).\n",
       1},
      {{"--answer", "AT*EOBEX=?", "CONNECT"},
       "auto",
       "ERR: The phone answered CONNECT to the question AT*EOBEX=?, as to a switch into OBEX "
       "mode. Try --mode ericsson.\n",
       1},
      {{"--family", "cprot", "--answer", "AT+CPROT=?", "CONNECT"},
       "auto",
       "ERR: The phone answered CONNECT to the question AT+CPROT=?, as to a switch into OBEX "
       "mode. Try --mode cprot.\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    ASSERT_TRUE(start_phone(c.phone));
    RunOptions bound;
    bound.timeout_ms = 10000;
    RunResult r = run(VORN_LS_PATH, {"-m", c.mode, phone_->device(), "/"}, bound);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, STATUS_FAILED);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> t = transcript();
    EXPECT_EQ(count_lines_starting(t, "req "), c.requests);
    EXPECT_EQ(count_lines_starting(t, "req "), count_lines_starting(t, "req 81"));
  }
}

TEST(ModeCommandLine, AnUnknownModeIsRefusedBeforeTheLineIsOpened) {
  RunResult r = run_program(VORN_LS_PATH, {"-m", "nokia", "/dev/null", "/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERR: Unknown mode nokia (ericsson, cprot, motorola, siemens, none, auto).\n");
  r = run_program(VORN_LS_PATH, {"--mode=auto", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("-m, --mode MODE"), std::string::npos);
}

}  // namespace
