// The emulated phone's IrMC stores driven through its folder server: the
// sample's objects as a phone serves them, the LUID store's add, change and
// delete with their Application Parameters, what a phone refuses to store,
// and who may write the stores at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emu/folder_server.h"
#include "emu/irmc.h"
#include "tests/support/support.h"

namespace {

using namespace wire;

constexpr uint32_t PHONE_ID = 1;
std::string with_id(uint8_t op, const std::string& headers = "") {
  return request(op, PHONE_ID, headers);
}
std::string short_rsp(uint8_t c) { return std::string{static_cast<char>(c), 0, 3}; }

const std::string CARD =
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Roe;Richard\r\nTEL;CELL:+15550199\r\nEND:VCARD\r\n";

// The Application Parameters of a response: tag to value.
std::vector<std::pair<int, std::string>> app_parameters(const std::string& rsp) {
  std::vector<std::pair<int, std::string>> out;
  const Walk w = walk(rsp);
  const Header* h = find(w, 0x4C);
  if (h == nullptr) return out;
  for (size_t at = 0; at + 2 <= h->value.size();) {
    size_t n = static_cast<uint8_t>(h->value[at + 1]);
    out.push_back({static_cast<uint8_t>(h->value[at]), h->value.substr(at + 2, n)});
    at += 2 + n;
  }
  return out;
}

class IrmcStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_temp_dir("irmc-store");
    std::filesystem::copy(VORN_SOURCE_DIR "/emu/sample/telecom", root + "/telecom",
                          std::filesystem::copy_options::recursive);
    s.root = root;
    server_reset(&s);
  }
  void TearDown() override {
    server_reset(&s);
    std::filesystem::remove_all(root);
  }
  std::string answer(const std::string& req) {
    std::string rsp;
    server_answer(&s, req, &rsp);
    return rsp;
  }
  void connect(const std::string& target = IRMC_SYNC) {
    ASSERT_EQ(code_of(answer(connect_to(target))), 0xA0);
  }
  std::string put(const std::string& name, const std::string& bytes) {
    return answer(with_id(0x82, name_header(name) + end_of_body(bytes)));
  }
  std::string file(const std::string& path) { return read_file(root + "/telecom/" + path); }
  // Every file of the stores, to see that a refusal changed nothing.
  std::vector<std::string> stores() {
    std::vector<std::string> out;
    for (const char* p : {"pb.vcf", "pb/info.log", "pb/luid/cc.log", "cal.vcs", "cal/info.log",
                          "cal/luid/cc.log", "nt.vnt", "nt/info.log", "nt/luid/cc.log"})
      out.push_back(file(p));
    return out;
  }

  std::string root;
  FolderServer s;
};

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sample is what a phone of the sync level gives: each object's entries
// counted in its info.log, each with a LUID, a change counter of digits.
TEST_F(IrmcStoreTest, TheSampleStoresAgreeWithTheirInfoLogs) {
  struct Row {
    const char* store;
    const char* object;
    std::vector<std::string> kinds;
  } rows[] = {{"pb", "pb.vcf", {"BEGIN:VCARD"}},
              {"cal", "cal.vcs", {"BEGIN:VEVENT", "BEGIN:VTODO"}},
              {"nt", "nt.vnt", {"BEGIN:VNOTE"}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.store);
    std::string object = file(r.object), info = file(std::string(r.store) + "/info.log");
    size_t entries = 0;
    for (const auto& k : r.kinds) entries += count_of(object, k + "\r\n");
    EXPECT_GT(entries, 0u);
    EXPECT_EQ(count_of(object, "X-IRMC-LUID:"), entries);
    EXPECT_NE(info.find("Total-Records:" + std::to_string(entries) + "\r\n"), std::string::npos);
    EXPECT_NE(info.find("IEL:0x10\r\n"), std::string::npos);
    std::string cc = file(std::string(r.store) + "/luid/cc.log");
    EXPECT_FALSE(cc.empty());
    EXPECT_EQ(cc.find_first_not_of("0123456789"), std::string::npos) << cc;
    EXPECT_TRUE(irmc_has_luid_store(root, irmc_store_named(r.store)));
  }
  EXPECT_NE(file("pb.vcf").find("ENCODING=QUOTED-PRINTABLE:"), std::string::npos);
  EXPECT_NE(file("devinfo.txt").find("SN:351234567890123\r\n"), std::string::npos);
}

// An add gets a new LUID and the next change counter, in the response's
// Application Parameters and in the files; a change keeps the LUID; a
// delete takes the entry out; each moves the counter by one. A LUID the
// client put in the card is not the one kept.
TEST_F(IrmcStoreTest, TheLuidStoreAddsChangesAndDeletes) {
  connect();
  std::string before = file("pb.vcf");
  std::string with_own = CARD;
  with_own.insert(with_own.find("END:VCARD"), "X-IRMC-LUID:../evil\r\n");
  std::string rsp = put("telecom/pb/luid/.vcf", with_own);
  ASSERT_EQ(code_of(rsp), 0xA0) << to_hex(rsp);
  auto params = app_parameters(rsp);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], (std::pair<int, std::string>{IRMC_TAG_LUID, "000013"}));
  EXPECT_EQ(params[1], (std::pair<int, std::string>{IRMC_TAG_CHANGE_COUNTER, "13"}));
  EXPECT_EQ(params[2].first, IRMC_TAG_TIMESTAMP);
  EXPECT_EQ(params[2].second.size(), 16u);
  EXPECT_EQ(params[2].second.back(), 'Z');
  std::string added = CARD;
  added.insert(added.find("END:VCARD"), "X-IRMC-LUID:000013\r\n");
  EXPECT_EQ(file("pb.vcf"), before + added);
  EXPECT_NE(file("pb/info.log").find("Total-Records:4\r\nMaximum-Records:500\r\n"),
            std::string::npos);
  EXPECT_EQ(file("pb/luid/cc.log"), "13");

  // The same card changed, under its LUID.
  std::string changed = CARD;
  changed.replace(changed.find("+15550199"), 9, "+15550200");
  rsp = put("telecom/pb/luid/000013.vcf", changed);
  ASSERT_EQ(code_of(rsp), 0xA0);
  EXPECT_EQ(app_parameters(rsp)[0].second, "000013");
  EXPECT_EQ(app_parameters(rsp)[1].second, "14");
  changed.insert(changed.find("END:VCARD"), "X-IRMC-LUID:000013\r\n");
  EXPECT_EQ(file("pb.vcf"), before + changed);

  // A PUT without a body deletes; the LUID is then unknown.
  rsp = answer(with_id(0x82, name_header("telecom/pb/luid/000002.vcf")));
  ASSERT_EQ(code_of(rsp), 0xA0);
  EXPECT_EQ(app_parameters(rsp)[1].second, "15");
  EXPECT_EQ(file("pb.vcf").find("M=C3=BCller"), std::string::npos);
  EXPECT_EQ(count_of(file("pb.vcf"), "BEGIN:VCARD"), 3u);
  EXPECT_NE(file("pb/info.log").find("Total-Records:3\r\n"), std::string::npos);
  EXPECT_EQ(answer(with_id(0x82, name_header("telecom/pb/luid/000002.vcf"))), short_rsp(0xC4));
  EXPECT_EQ(put("telecom/pb/luid/000002.vcf", CARD), short_rsp(0xC4));
  EXPECT_EQ(file("pb/luid/cc.log"), "15");

  // What the phone serves is what it stored.
  std::string got = answer(with_id(0x83, name_header("telecom/pb.vcf")));
  EXPECT_EQ(code_of(got), 0xA0);
  EXPECT_EQ(body_of(got), file("pb.vcf"));
}

// Each store takes its own kind of entry: a calendar entry goes inside the
// object's VCALENDAR, over several packets too; a note after the notes.
TEST_F(IrmcStoreTest, CalendarAndNotesTakeTheirEntries) {
  connect();
  const std::string event =
      "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nBEGIN:VEVENT\r\nDTSTART:20240301T080000Z\r\n"
      "SUMMARY:Flight\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  std::string cal = file("cal.vcs");
  EXPECT_EQ(
      answer(with_id(0x02, name_header("telecom/cal/luid/.vcs") +
                               header_u32(wire::HI_LENGTH, static_cast<uint32_t>(event.size())) +
                               body(event.substr(0, 30)))),
      short_rsp(0x90));
  std::string rsp = answer(with_id(0x82, end_of_body(event.substr(30))));
  ASSERT_EQ(code_of(rsp), 0xA0);
  EXPECT_EQ(app_parameters(rsp)[0].second, "000008");
  cal.insert(cal.rfind("END:VCALENDAR"),
             "BEGIN:VEVENT\r\nDTSTART:20240301T080000Z\r\nSUMMARY:Flight\r\nX-IRMC-LUID:000008\r\n"
             "END:VEVENT\r\n");
  EXPECT_EQ(file("cal.vcs"), cal);
  EXPECT_EQ(file("cal/luid/cc.log"), "8");

  std::string notes = file("nt.vnt");
  const std::string note = "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:Call back\r\nEND:VNOTE";
  ASSERT_EQ(code_of(put("telecom/nt/luid/.vnt", note)), 0xA0);
  EXPECT_EQ(file("nt.vnt"), notes +
                                "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:Call back\r\n"
                                "X-IRMC-LUID:000004\r\nEND:VNOTE\r\n");
  // A card is no note, a note no calendar entry.
  EXPECT_EQ(put("telecom/nt/luid/.vnt", CARD), short_rsp(0xC0));
  EXPECT_EQ(put("telecom/cal/luid/.vcs", note), short_rsp(0xC0));
}

// What a phone checks before it stores a card: each refused, and no file
// of any store changed.
TEST_F(IrmcStoreTest, ACardThePhoneCannotStoreIsRefusedAndChangesNothing) {
  connect();
  const std::vector<std::string> before = stores();
  auto card = [](const std::string& inner) {
    return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + inner + "END:VCARD\r\n";
  };
  struct Row {
    const char* what;
    std::string body;
    uint8_t code;
  } rows[] = {
      {"empty", "", 0xC0},
      {"LF line ends", "BEGIN:VCARD\nVERSION:2.1\nN:A\nEND:VCARD\n", 0xC0},
      {"a CR alone", card("N:A\rB\r\n"), 0xC0},
      {"a NUL", card(std::string("N:A\0B\r\n", 7)), 0xC0},
      {"no END", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A\r\n", 0xC0},
      {"END of another", "BEGIN:VCARD\r\nVERSION:2.1\r\nN:A\r\nEND:VNOTE\r\n", 0xC0},
      {"nested", card("N:A\r\nBEGIN:VCARD\r\nN:B\r\nEND:VCARD\r\n"), 0xC0},
      {"version 3.0", "BEGIN:VCARD\r\nVERSION:3.0\r\nN:A\r\nEND:VCARD\r\n", 0xC0},
      {"no version", "BEGIN:VCARD\r\nN:A\r\nEND:VCARD\r\n", 0xC0},
      {"no name", card("TEL:+1555\r\n"), 0xC0},
      {"two cards", card("N:A\r\n") + card("N:B\r\n"), 0xC0},
      {"text after it", card("N:A\r\n") + "junk\r\n", 0xC0},
      {"text before it", "hello\r\n" + card("N:A\r\n"), 0xC0},
      {"an empty line", card("N:A\r\n\r\n"), 0xC0},
      {"a line that is no property", card("N:A\r\njust words\r\n"), 0xC0},
      {"quoted-printable past the end", card("N:A\r\nNOTE;ENCODING=QUOTED-PRINTABLE:x=\r\n"), 0xC0},
      {"a calendar", "BEGIN:VCALENDAR\r\nVERSION:1.0\r\nEND:VCALENDAR\r\n", 0xC0},
      {"too long", card("N:A\r\nNOTE:" + std::string(IRMC_MAX_ENTRY, 'x') + "\r\n"), 0xCD},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(put("telecom/pb/luid/.vcf", r.body), short_rsp(r.code));
    std::string entry;
    EXPECT_NE(irmc_check(irmc_store_named("pb"), r.body, &entry), "");
  }
  EXPECT_EQ(stores(), before);
  // Folded and quoted-printable lines are a card's own, and so are a 2.1
  // BASE64 value's lines and the blank line that ends it, as a phone's
  // own photo has them.
  std::string entry;
  EXPECT_EQ(
      irmc_check(irmc_store_named("pb"),
                 card("N:A\r\nNOTE;ENCODING=QUOTED-PRINTABLE:x=\r\ny\r\nADR:a\r\n b\r\n"), &entry),
      "");
  for (const char* photo : {"PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n /9j/4AAQ\r\n EAYABgAA\r\n\r\n",
                            "PHOTO;JPEG;BASE64:/9j/4AAQ\r\nEAYABgAA\r\n\r\n"}) {
    SCOPED_TRACE(photo);
    const std::string body = card(std::string("N:A\r\n") + photo + "TEL:1\r\n");
    EXPECT_EQ(irmc_check(irmc_store_named("pb"), body, &entry), "");
    EXPECT_EQ(entry, body);
    EXPECT_NE(irmc_check(irmc_store_named("pb"), card(std::string("N:A\r\n") + photo + "\r\n"), &entry),
              "")
        << "a second blank line ends nothing";
  }
}

// Only the IrMC service's LUID store writes the stores: no whole object,
// nothing through folder browsing, not at a level without the LUID store,
// nothing past Maximum-Records.
TEST_F(IrmcStoreTest, OnlyTheLuidStoreWritesTheStores) {
  const std::vector<std::string> before = stores();
  connect();
  EXPECT_EQ(put("telecom/pb.vcf", CARD), short_rsp(0xC3));
  EXPECT_EQ(answer(with_id(0x82, name_header("telecom/pb.vcf"))), short_rsp(0xC3));
  EXPECT_EQ(put("telecom/pb/luid/x/.vcf", CARD), short_rsp(0xC3));
  EXPECT_EQ(put("notes.txt", "x"), short_rsp(0xC3));
  connect(FOLDER_BROWSING);
  EXPECT_EQ(put("telecom", "x"), short_rsp(0xC3));
  for (const char* f : {"telecom", "pb", "luid"})
    ASSERT_EQ(answer(setpath(2, PHONE_ID, name_header(f))), short_rsp(0xA0));
  EXPECT_EQ(put(".vcf", CARD), short_rsp(0xC3));
  EXPECT_EQ(answer(with_id(0x82, name_header("cc.log"))), short_rsp(0xC3));
  EXPECT_EQ(answer(setpath(0, PHONE_ID, name_header("new"))), short_rsp(0xC3));
  EXPECT_EQ(stores(), before);

  // A store of the access level has no LUID store; a full one takes no more.
  ASSERT_TRUE(write_file(root + "/telecom/pb/info.log", "Total-Records:3\r\nIEL:0x02\r\n"));
  ASSERT_TRUE(write_file(root + "/telecom/nt/info.log",
                         "Total-Records:2\r\nMaximum-Records:2\r\nIEL:0x10\r\n"));
  connect();
  EXPECT_EQ(put("telecom/pb/luid/.vcf", CARD), short_rsp(0xC3));
  EXPECT_EQ(put("telecom/nt/luid/.vnt", "BEGIN:VNOTE\r\nVERSION:1.1\r\nBODY:x\r\nEND:VNOTE\r\n"),
            short_rsp(0xE0));
  EXPECT_EQ(file("pb.vcf"), before[0]);
  EXPECT_EQ(file("nt.vnt"), before[6]);
}

// A phone without IrMC refuses the service, and serves nothing of it to a
// client that goes on regardless; folder browsing stays.
TEST_F(IrmcStoreTest, WithoutIrmcTheServiceIsRefused) {
  s.irmc_refused = true;
  EXPECT_EQ(code_of(answer(connect_to(IRMC_SYNC))), 0xD3);
  EXPECT_EQ(answer(packet(0x83, name_header("telecom/pb.vcf"))), short_rsp(0xC4));
  connect(FOLDER_BROWSING);
}

}  // namespace
