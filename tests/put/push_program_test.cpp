// vorn_put --push against the emulated phone's inbox (--push-only): the
// CONNECT without a Target, each PUT's Name, Length and the Type of its
// extension, a type the phone refuses named with the file, and the hint a
// phone without file transfer gives the other programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tools/types.h"
#include "tests/support/program_support.h"

namespace {

constexpr int STATUS_USAGE = 1;
constexpr int STATUS_FAILED = 255;
const std::string HINT =
    "ERR: The phone refused the OBEX connection: 503 - Service Unavailable.\n"
    "ERR: It has no file transfer; this phone takes files by --push (vorn_put --push DEVICE "
    "FILE...).\n";

// The Type header of a PUT, its NUL dropped; "" when it has none.
std::string type_of(const std::string& put) {
  for (const auto& h : request_headers(put)) {
    if (h.hi != wire::HI_TYPE) continue;
    std::string t = h.value;
    if (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
  }
  return "";
}

TEST(PushTypes, EveryCommonExtensionHasItsType) {
  const std::pair<const char*, const char*> rows[] = {
      {"a.jpg", "image/jpeg"},       {"A.JPEG", "image/jpeg"},
      {"b.png", "image/png"},        {"c.gif", "image/gif"},
      {"d.mp3", "audio/mpeg"},       {"e.amr", "audio/amr"},
      {"f.3gp", "video/3gpp"},       {"g.mp4", "video/mp4"},
      {"card.vcf", "text/x-vcard"},  {"day.vcs", "text/x-vcalendar"},
      {"n.txt", "text/plain"},       {"game.jar", "application/java-archive"},
      {"app.SIS", "application/vnd.symbian.install"},
      {"x.bin", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {".vcf", "application/octet-stream"},  // a hidden name, no extension
      {"a.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_STREQ(types_ofName(name), type) << name;
}

class Push : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    phone_options_ = {"--strict-framing", "--push-only"};
    plant(cwd_, {{"photo.JPG", pattern(4000)},
                 {"card.vcf", "BEGIN:VCARD\r\nEND:VCARD\r\n"},
                 {"notes", "n"},
                 {"song.mp3", "m"}});
  }
  RunResult put(std::vector<std::string> args) {
    size_t at = 0;
    while (at < args.size() && args[at][0] == '-') ++at;
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(at), phone_->device());
    return run(VORN_PUT_PATH, args);
  }
};

// Each file goes into the inbox: a CONNECT without a Target, then per file
// a PUT with Name, Length and the Type of its extension; nothing else.
TEST_F(Push, EachFileGoesWithTheTypeOfItsExtension) {
  start();
  RunResult r = put({"--push", "photo.JPG", "card.vcf", "notes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(root_ + "/Inbox/photo.JPG"), pattern(4000));
  EXPECT_EQ(read_file(root_ + "/Inbox/card.vcf"), "BEGIN:VCARD\r\nEND:VCARD\r\n");
  EXPECT_EQ(read_file(root_ + "/Inbox/notes"), "n");
  auto reqs = request_packets(transcript());
  ASSERT_FALSE(reqs.empty());
  for (const auto& h : request_headers(reqs[0].substr(0, 3) + reqs[0].substr(7)))
    EXPECT_NE(h.hi, wire::HI_TARGET) << "the inbox is the service without a Target";
  std::vector<std::string> types;
  for (const auto& p : puts_of(transcript())) {
    std::string t = type_of(p);
    if (!t.empty()) types.push_back(t);
    auto ids = header_ids(p);
    if (!t.empty()) {
      EXPECT_EQ(ids[0], wire::HI_NAME) << "no Connection Id: the inbox gave none";
      EXPECT_NE(std::find(ids.begin(), ids.end(), wire::HI_LENGTH), ids.end());
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"image/jpeg", "text/x-vcard",
                                             "application/octet-stream"}));
  EXPECT_EQ(ops(), (std::vector<std::string>{"80", "82", "82", "82", "81"}));
}

// A type the phone refuses is named with the file; the others still go.
TEST_F(Push, ARefusedTypeIsNamedWithTheFile) {
  start({"--refuse-type", "audio/mpeg"});
  RunResult r = put({"--push", "song.mp3", "card.vcf"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err,
            "ERR: 403 - Forbidden - operation is understood but refused : could not push "
            "song.mp3 as audio/mpeg\n");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/Inbox/song.mp3"));
  EXPECT_EQ(read_file(root_ + "/Inbox/card.vcf"), "BEGIN:VCARD\r\nEND:VCARD\r\n");
}

// A phone without file transfer refuses the folder-browsing CONNECT: the
// programs say it takes files by --push.
TEST_F(Push, APhoneWithoutFileTransferGetsTheHint) {
  start();
  RunResult r = put({"card.vcf"});
  EXPECT_EQ(r.status, STATUS_FAILED);
  EXPECT_EQ(r.err, HINT);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/card.vcf"));
}

TEST(PushCommandLine, PushTakesFilesOnly) {
  expect_command_lines(
      VORN_PUT_PATH,
      {
          {{"--push", "-r", "/dev/null", "x"}, STATUS_USAGE, "",
           "ERR: --push sends files into the inbox: -r and -u do not go with it.\n"},
          {{"--push", "-u", "/dev/null", "x"}, STATUS_USAGE, "",
           "ERR: --push sends files into the inbox: -r and -u do not go with it.\n"},
          {{"--push", "-n", "y", "/dev/null", "a", "b"}, STATUS_USAGE, "",
           "ERR: -n takes one LOCALFILE, not 2.\n"},
      });
}

}  // namespace
