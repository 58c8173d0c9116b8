// The benchmarks' reading of the phone's transcript: every byte counted
// once, under what it was for, and each GET and PUT with its name, so a
// row that says "one PUT per file" or "no body fetched" counts what
// crossed and nothing else.
#include "bench/bench_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/wire.h"

namespace {

using bench::Purpose;

// Checks bench::read_traffic against a session written by hand. The session yields a list of
// lines, each tagged with the purpose its bytes should be counted under. The fixture writes that
// list to a temporary transcript without the tags, so the reader has to work out the purposes
// itself. The tests then compare its totals and its list of operations with sums taken from the
// same lines. Adding, removing or moving a session line changes the expected operations and the
// fixed start index in the last test.
constexpr uint32_t ID = 1;

struct Line {
  const char* kind;  // at, say, req, rsp
  std::string text;  // the command or line, or the packet's bytes
  // The expected answer. It never reaches the transcript file.
  Purpose purpose;
};

std::string get(const std::string& name) {
  return wire::request(wire::OP_GET_FINAL, ID, wire::name_header(name));
}

// What the line cost on the wire, not its length in the transcript. A command counts twice with
// one line end each, as sent and echoed: "ATZ" gives 2 * (3 + 1) = 8. A reply has CR LF before and
// after it: "OK" gives 2 + 4 = 6. A packet counts its raw bytes, though the file holds them as
// hex.
uint64_t bytes_of(const Line& l) {
  std::string kind = l.kind;
  if (kind == "at") return 2 * (l.text.size() + 1);
  if (kind == "say") return l.text.size() + 4;
  return l.text.size();
}

// A backup's and a writer's session: messages in AT mode, then a walk,
// fetched files over more than one packet, IrMC counters and objects, a
// PUT, a delete, and a GET cut short by ABORT.
std::vector<Line> session() {
  const auto ok = wire::response(wire::RSP_SUCCESS);
  // A Continue response leaves the GET open, so the request that follows it carries no name and
  // still belongs to the same file or listing.
  const auto more = [](const std::string& data) {
    return wire::response(wire::RSP_CONTINUE, {{wire::HI_BODY, data}});
  };
  const auto last = [](const std::string& data) {
    return wire::response(wire::RSP_SUCCESS, {{wire::HI_END_OF_BODY, data}});
  };
  return {
      {"at", "ATZ", Purpose::Session},
      {"say", "OK", Purpose::Session},
      {"at", "AT+CMGF=0", Purpose::Messages},
      {"say", "OK", Purpose::Messages},
      {"at", "at+cpms=\"SM\"", Purpose::Messages},
      {"say", "+CPMS: 1,30,1,30", Purpose::Messages},
      {"at", "AT+CMGL=4", Purpose::Messages},
      {"say", "+CMGL: 1,1,,5", Purpose::Messages},
      {"say", "0011000B915155214365F7", Purpose::Messages},
      {"say", "OK", Purpose::Messages},
      {"at", "AT*EOBEX", Purpose::Session},
      {"say", "CONNECT", Purpose::Session},
      {"req", wire::connect_to(wire::FOLDER_BROWSING), Purpose::Session},
      {"rsp", wire::connect_response(wire::RSP_SUCCESS, 2048, ""), Purpose::Session},
      {"req", wire::setpath(wire::SETPATH_DONT_CREATE, ID, wire::name_header("DCIM")),
       Purpose::Walk},
      {"rsp", ok, Purpose::Walk},
      {"req",
       wire::request(wire::OP_GET_FINAL, ID,
                     wire::name_header("") + wire::header(wire::HI_TYPE, wire::LISTING_TYPE)),
       Purpose::Walk},
      {"rsp", more("<folder-listing>"), Purpose::Walk},
      {"req", wire::request(wire::OP_GET_FINAL, ID), Purpose::Walk},
      {"rsp", last("</folder-listing>"), Purpose::Walk},
      {"req", get("DSC00001.jpg"), Purpose::File},
      {"rsp", more("first half"), Purpose::File},
      {"req", wire::request(wire::OP_GET_FINAL, ID), Purpose::File},
      {"rsp", last("second half"), Purpose::File},
      {"req", get("telecom/pb/luid/cc.log"), Purpose::Counter},
      {"rsp", last("17"), Purpose::Counter},
      {"req", get("telecom/pb.vcf"), Purpose::Irmc},
      {"rsp", last("BEGIN:VCARD"), Purpose::Irmc},
      {"req",
       wire::request(wire::OP_PUT, ID,
                     wire::name_header("note.txt") + wire::header_u32(wire::HI_LENGTH, 4) +
                         wire::body("no")),
       Purpose::Put},
      {"rsp", wire::response(wire::RSP_CONTINUE), Purpose::Put},
      {"req", wire::request(wire::OP_PUT_FINAL, ID, wire::end_of_body("te")), Purpose::Put},
      {"rsp", ok, Purpose::Put},
      {"req", wire::request(wire::OP_PUT_FINAL, ID, wire::name_header("old.txt")), Purpose::Put},
      {"rsp", ok, Purpose::Put},
      {"req", get("big.bin"), Purpose::File},
      {"rsp", more("a piece"), Purpose::File},
      {"req", wire::packet(wire::OP_ABORT, wire::header_u32(wire::HI_CONNECTION_ID, ID)),
       Purpose::Session},
      {"rsp", ok, Purpose::Session},
      {"req", wire::request(wire::OP_DISCONNECT, ID), Purpose::Session},
      {"rsp", ok, Purpose::Session},
  };
}

// Each test gets its own transcript. `lines` is filled when the fixture is constructed, so it is
// ready before SetUp writes it out. The stream closes when SetUp returns, so the file is complete
// before a test reads it.
struct TrafficTest : testing::Test {
  void SetUp() override {
    dir = harness::make_temp_dir("bench-support");
    ASSERT_FALSE(dir.empty());
    path = dir + "/transcript";
    std::ofstream out(path);
    for (const Line& l : lines) {
      std::string kind = l.kind;
      // Packets go out as hex because their raw bytes could include a newline, which would split
      // one entry into two.
      out << l.kind << ' ' << (kind == "req" || kind == "rsp" ? wire::to_hex(l.text) : l.text)
          << '\n';
    }
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::vector<Line> lines = session();
  std::string dir, path;
};

TEST_F(TrafficTest, EveryByteIsCountedOnceUnderWhatItWasFor) {
  // Starts at zero, so a purpose that no session line uses must come back as zero too.
  uint64_t wanted[static_cast<size_t>(Purpose::COUNT)] = {};
  for (const Line& l : lines) wanted[static_cast<size_t>(l.purpose)] += bytes_of(l);
  bench::Traffic t = bench::read_traffic(path);
  for (size_t p = 0; p < static_cast<size_t>(Purpose::COUNT); ++p)
    EXPECT_EQ(t.bytes[p], wanted[p]) << "purpose " << p;
  // The per-purpose sums must also agree with the plain count of the whole transcript, so no byte
  // is dropped or counted twice.
  EXPECT_EQ(t.total(), bench::count_transcript(path).line_bytes);
  EXPECT_EQ(t.lines, lines.size());
}

TEST_F(TrafficTest, EachGetAndPutWithItsNameAndHowItEnded) {
  struct Op {
    Purpose purpose;
    std::string name;
    // `body` is about the request: a fetched file has false here although its responses carried
    // data.
    bool body, done;
  };
  // One entry per operation, not per packet: DSC00001.jpg takes two GETs and note.txt two PUTs,
  // yet each appears once. SETPATH has a name but is no entry.
  const std::vector<Op> wanted = {
      {Purpose::Walk, "", false, true},
      {Purpose::File, "DSC00001.jpg", false, true},
      {Purpose::Counter, "telecom/pb/luid/cc.log", false, true},
      {Purpose::Irmc, "telecom/pb.vcf", false, true},
      {Purpose::Put, "note.txt", true, true},
      {Purpose::Put, "old.txt", false, true},  // no body: a delete
      {Purpose::File, "big.bin", false, false},  // aborted
  };
  bench::Traffic t = bench::read_traffic(path);
  // Must stop the test on a mismatch, since the loop indexes both lists by the same `i`.
  ASSERT_EQ(t.ops.size(), wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE(wanted[i].name);
    EXPECT_EQ(t.ops[i].purpose, wanted[i].purpose);
    EXPECT_EQ(t.ops[i].name, wanted[i].name);
    EXPECT_EQ(t.ops[i].body, wanted[i].body);
    EXPECT_EQ(t.ops[i].done, wanted[i].done);
  }
  // The aborted big.bin still counts as a file GET, while the PUT without a body counts only as a
  // delete.
  EXPECT_EQ(t.count(Purpose::File), 2u);
  EXPECT_EQ(t.count(Purpose::Put), 1u);
  EXPECT_EQ(t.deletes(), 1u);
}

// What a benchmark counts after its set-up: only the lines from there on.
TEST_F(TrafficTest, ReadsFromTheLineItIsGiven) {
  // A zero-based index into `lines`, which matches the transcript because each entry is written as
  // one line. Entries 0 to 19 are the AT dialogue, the connect and the walk.
  size_t from = 20;  // the first fetched file's GET
  // Catches an edit to the session that shifts the index.
  ASSERT_EQ(lines[from].purpose, Purpose::File);
  bench::Traffic t = bench::read_traffic(path, from);
  uint64_t after = 0;
  for (size_t i = from; i < lines.size(); ++i) after += bytes_of(lines[i]);
  EXPECT_EQ(t.total(), after);
  // Nothing before the start may leak in, neither bytes nor, as the first operation's name shows,
  // the listing's GET.
  EXPECT_EQ(t.of(Purpose::Walk), 0u);
  EXPECT_EQ(t.of(Purpose::Messages), 0u);
  ASSERT_FALSE(t.ops.empty());
  EXPECT_EQ(t.ops.front().name, "DSC00001.jpg");
}

}  // namespace
