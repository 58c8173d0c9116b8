// vorn_info as a user runs it, against the emulated phone of each family,
// with a capability object and without one (or a broken one): the AT
// questions before the switch, the values in plain lines and in JSON, and
// nothing said that the phone did not give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/program_support.h"

namespace {

// Expected both for a wrong command line and for a device that cannot be opened.
constexpr int STATUS_USAGE = 1;

// The dBm figure follows from the phone's 0 to 31 signal step as -113 + 2 * step: step 18 gives
// -77 here, and step 25 gives the -63 of the cprot case.
const std::string ERICSSON_LINES =
    "maker: Sony Ericsson\nmodel: K750i\nrevision: R1AA008\nserial: 351234567890123\n"
    "battery: 100%\nsignal: -77 dBm (18 of 31)\n";
// These lines appear only when the phone serves its built-in capability. Without one, an Ericsson
// phone's memory shows as a single "memory ME" line and no "names" line.
const std::string BUILTIN_MEMORY_LINES =
    "memory DEV: 1048576 bytes free, 3145728 used\nnames DEV: at most 64 bytes, case folded\n"
    "memory MMC: 536870912 bytes free, 536870912 used\nnames MMC: at most 255 bytes, case kept\n";
// Left without its closing brace on purpose: each case appends its own memory array and the final
// "}\n".
const std::string ERICSSON_JSON =
    "{\"maker\":\"Sony Ericsson\",\"model\":\"K750i\",\"revision\":\"R1AA008\","
    "\"serial\":\"351234567890123\",\"battery\":{\"percent\":100,\"charging\":false},"
    "\"signal\":{\"rssi\":18,\"dbm\":-77}";

// No phone runs after SetUp. A test must call start() before info(), which reads phone_->device().
class InfoProgram : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing"};
  }
  // Builds the command line as options, mode, DEVICE: {"--json"} with {"-m", "cprot"} gives --json
  // -m cprot DEVICE. Both vectors are taken by value, so the caller's case table stays unchanged.
  RunResult info(std::vector<std::string> options, std::vector<std::string> mode = {}) {
    options.insert(options.end(), mode.begin(), mode.end());
    options.push_back(phone_->device());
    return run(VORN_INFO_PATH, options);
  }
  // The AT commands the phone heard, in order.
  std::vector<std::string> at_commands() const {
    std::vector<std::string> out;
    // A transcript line "at AT+CGMI" yields "AT+CGMI"; lines of other kinds, such as OBEX
    // requests, are passed over.
    for (const auto& l : transcript())
      if (l.rfind("at ", 0) == 0) out.push_back(l.substr(3));
    return out;
  }
};

TEST_F(InfoProgram, PlainAndJsonWithAndWithoutACapability) {
  std::string broken = temp_.make("cap") + "/broken.xml";
  // The XML breaks off inside Free. The 12 must not reach the output, and the memory has to come
  // from AT*EMEM as if there were no capability.
  ASSERT_TRUE(write_file(broken, "<Capability><General><Memory><Free>12"));
  struct Case {
    const char* what;
    std::vector<std::string> phone;
    std::vector<std::string> mode;
    std::string lines;
    // Empty means that the case has no JSON run.
    std::string json;
  } cases[] = {
      {"ericsson, capability", {"--capability-builtin"}, {}, ERICSSON_LINES + BUILTIN_MEMORY_LINES,
       ERICSSON_JSON +
           ",\"memory\":[{\"type\":\"DEV\",\"free\":1048576,\"used\":3145728,\"name_max\":64,"
           "\"case_sensitive\":false,\"from\":\"capability\"},{\"type\":\"MMC\",\"free\":"
           "536870912,\"used\":536870912,\"name_max\":255,\"case_sensitive\":true,\"from\":"
           "\"capability\"}]}\n"},
      {"ericsson, none: AT*EMEM's memory", {}, {},
       ERICSSON_LINES + "memory ME: 1048576 bytes free, 3145728 used\n",
       ERICSSON_JSON +
           ",\"memory\":[{\"type\":\"ME\",\"free\":1048576,\"used\":3145728,\"from\":"
           "\"AT*EMEM\"}]}\n"},
      {"ericsson, a broken one: as none", {"--capability", broken}, {},
       ERICSSON_LINES + "memory ME: 1048576 bytes free, 3145728 used\n", ""},
      {"cprot, none: no memory at all", {"--family", "cprot"}, {"-m", "cprot"},
       "maker: Nokia\nmodel: 6230i\nrevision: V 03.88\nserial: 352345678901234\nbattery: "
       "100%\nsignal: -63 dBm (25 of 31)\n",
       "{\"maker\":\"Nokia\",\"model\":\"6230i\",\"revision\":\"V 03.88\",\"serial\":"
       "\"352345678901234\",\"battery\":{\"percent\":100,\"charging\":false},\"signal\":"
       "{\"rssi\":25,\"dbm\":-63}}\n"},
      {"motorola: a signal not known is left out", {"--family", "motorola"}, {"-m", "motorola"},
       "maker: Motorola CE, Copyright 2000\nmodel: V3\nrevision: R374_G_0E.41.C3R\nserial: "
       "IMEI354567890123456\nbattery: 100%\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.phone);
    RunResult r = info({}, c.mode);
    EXPECT_EQ(r.status, 0) << r.err;
    // Holds for the broken capability too: falling back to AT*EMEM is silent.
    EXPECT_EQ(r.err, "");
    // The whole output is compared, so a line for a value the phone did not give fails the case as
    // surely as a missing one.
    EXPECT_EQ(r.out, c.lines);
    if (!c.json.empty()) {
      // Runs against the same phone as the plain run, so this also needs the first run to have
      // left the line usable for AT commands.
      r = info({"--json"}, c.mode);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, c.json);
    }
    EXPECT_TRUE(back_in_command_mode(transcript()));
  }
}

// The questions come in AT mode, before the switch; AT*EMEM only on an
// Ericsson phone. A phone that refuses them all still tells its memory.
TEST_F(InfoProgram, TheQuestionsComeBeforeTheSwitch) {
  start({"--capability-builtin"});
  RunResult r = info({});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> at = at_commands();
  std::vector<std::string> asked(at.begin() + 1, at.end());  // after ATZ, the modem test
  // Comparing the whole list fixes the order and rules out extra questions. AT*EOBEX, the switch
  // to OBEX, must come last, and AT*EMEM is asked even though this phone serves a capability.
  EXPECT_EQ(asked, (std::vector<std::string>{"AT+CGMI", "AT+CGMM", "AT+CGMR", "AT+CGSN", "AT+CBC",
                                             "AT+CSQ", "AT*EMEM", "AT*EOBEX"}));
  start({"--family", "siemens"});
  r = info({}, {"-m", "siemens"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Relies on the transcript being the second phone's alone, as the first phone was asked AT*EMEM.
  for (const auto& c : at_commands()) EXPECT_NE(c, "AT*EMEM");
}

// Needs no emulated phone, hence no fixture: each row ends before any dialogue and gives the
// arguments, exit status, standard output and standard error.
TEST(InfoCommandLine, HelpVersionAndWrongLines) {
  expect_command_lines(
      VORN_INFO_PATH,
      {
          {{"-h"}, 0, "Usage: vorn_info [OPTIONS] DEVICE\n", ""},
          {{"-V"}, 0, "vorn_info ", ""},
          {{"--xml", "/dev/null"}, STATUS_USAGE, "",
           "ERR: Unknown option --xml.\nTry 'vorn_info --help'.\n"},
          {{}, STATUS_USAGE, "", "ERR: A DEVICE is needed.\nTry 'vorn_info --help'.\n"},
          // With --json standard output is JSON alone: every message on stderr.
          {{"--json", "/dev/vorn-no-such-port"}, STATUS_USAGE, "",
           "Error opening /dev/vorn-no-such-port\n\rERROR: Could not open port "
           "/dev/vorn-no-such-port. No such file or directory.\n"},
      });
}

}  // namespace
